/*
 * Runs a program under Wine on a pseudo-terminal of a chosen width and gathers what it draws, so
 * that a test can wait for text and read the exit code. The constructor forks the program into its
 * own session, then starts a thread that appends the terminal's output to screen_ under mutex_ and
 * signals changed_. WaitForWords sleeps on that signal and compares text through WordsOf, which
 * drops escape sequences and blanks. Standard error goes to a temporary file instead, which lasts
 * until the destructor.
 */
#include "tests/win32/host/wine_console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace stickbridge::wine {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

// Cursor moves can stand in for blanks, so both are dropped: "\x1b[2;1HPress ESC" gives
// "PressESC". Each inner loop stops on the sequence's last byte, which the outer ++at then skips.
// A sequence cut off at the end of the text yields nothing.
std::string WordsOf(const std::string& screen) {
  std::string words;
  for (std::size_t at = 0; at < screen.size(); ++at) {
    const char c = screen[at];
    if (c == '\x1b' && at + 1 < screen.size() && screen[at + 1] == '[') {
      at += 2;
      while (at < screen.size() && !(screen[at] >= 0x40 && screen[at] <= 0x7e)) ++at;
    } else if (c == '\x1b' && at + 1 < screen.size() && screen[at + 1] == ']') {
      while (at < screen.size() && screen[at] != '\a') ++at;
    } else if (c != ' ' && c != '\r' && c != '\n') {
      words += c;
    }
  }
  return words;
}

WineConsoleProgram::WineConsoleProgram(const std::string& exe, const std::vector<std::string>& arguments,
                                       const std::map<std::string, std::string>& environment, int columns) {
  const char* wine = std::getenv("STICKBRIDGE_WINE");
  std::vector<std::string> command = {wine != nullptr && *wine != '\0' ? wine : "wine", exe};
  command.insert(command.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of command, which must not change or go away before
  // execvp.
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> settings;
  for (const auto& [name, value] : environment) settings.push_back(name + "=" + value);

  char errorsPattern[] = "/tmp/stickbridge-wine-stderr-XXXXXX";
  const int errors = mkstemp(errorsPattern);
  if (errors < 0) Fail("mkstemp");
  errorsPath_ = errorsPattern;
  terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0) Fail("posix_openpt");
  // The size is set before the fork, so the program finds 25 rows and the asked columns from its
  // start.
  const winsize size = {25, static_cast<unsigned short>(columns), 0, 0};
  ioctl(terminal_, TIOCSWINSZ, &size);
  const std::string slavePath = ptsname(terminal_);
  const std::string directory = std::filesystem::path(exe).parent_path().string();

  pid_ = fork();
  if (pid_ < 0) Fail("fork");
  if (pid_ == 0) {
    // A session whose controlling terminal is this one, so that neither
    // the Wine server nor anyone else adopts it.
    setsid();
    const int slave = open(slavePath.c_str(), O_RDWR);
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, STDIN_FILENO);
    dup2(slave, STDOUT_FILENO);
    dup2(errors, STDERR_FILENO);
    close(slave);
    if (chdir(directory.c_str()) != 0) _exit(126);
    // putenv keeps the pointer and makes no copy; settings outlives it up to execvp.
    for (std::string& setting : settings) putenv(setting.data());
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(errors);
  // Reads until told to stop: a Wine process of the session may hold the
  // terminal open after the program has ended.
  reader_ = std::thread([this] {
    char chunk[4096];
    while (!stopReading_) {
      pollfd ready = {terminal_, POLLIN, 0};
      // The 50 ms limit lets the thread notice stopReading_ even when nothing is drawn.
      if (poll(&ready, 1, 50) <= 0) continue;
      const ssize_t count = read(terminal_, chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      const std::lock_guard<std::mutex> lock(mutex_);
      screen_.append(chunk, static_cast<std::size_t>(count));
      changed_.notify_all();
    }
  });
}

WineConsoleProgram::~WineConsoleProgram() {
  Wait(milliseconds(0));
  // Whatever of the program's session is left, and only it.
  kill(-pid_, SIGKILL);
  // The thread must be joined before terminal_ is closed, or it could poll a closed or reused
  // descriptor.
  stopReading_ = true;
  if (reader_.joinable()) reader_.join();
  close(terminal_);
  unlink(errorsPath_.c_str());
}

std::string WineConsoleProgram::Screen() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return screen_;
}

bool WineConsoleProgram::WaitForWords(const std::string& words, std::size_t times, milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    // The whole text is parsed anew at each wake-up, so a word or escape sequence split between
    // two reads still counts once complete.
    const std::string text = WordsOf(screen_);
    std::size_t seen = 0;
    for (std::size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + words.size())) ++seen;
    return seen >= times;
  });
}

int WineConsoleProgram::Wait(milliseconds timeout) {
  // A reaped process cannot be waited for again, so later calls, the destructor's included, get
  // the stored code.
  if (exited_) return exitCode_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  pid_t done;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    poll(nullptr, 0, 10);
  }
  if (done == 0) {
    // setsid made the child the leader of a group numbered pid_, so the negative number reaches
    // its helpers too.
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    exitCode_ = -1;
  } else {
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  exited_ = true;
  return exitCode_;
}

std::string WineConsoleProgram::Errors() const {
  std::ifstream errors(errorsPath_);
  return std::string(std::istreambuf_iterator<char>(errors), {});
}

}  // namespace stickbridge::wine
