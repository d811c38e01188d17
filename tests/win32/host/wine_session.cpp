#include "tests/win32/host/wine_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace stickbridge::wine {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

std::string ComLinkPath(int number) { return Prefix() + "/dosdevices/com" + std::to_string(number); }

void Link(const std::string& link, const std::string& target) {
  std::error_code ignored;
  fs::remove(link, ignored);
  fs::create_symlink(target, link);
}

}  // namespace

std::string Prefix() {
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr || *prefix == '\0') throw std::runtime_error("WINEPREFIX is not set");
  return prefix;
}

std::string Artifact(const char* variable) {
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == '\0') throw std::runtime_error(std::string(variable) + " is not set");
  return path;
}

std::string WindowsPath(const std::string& linuxPath) {
  std::string path = "Z:" + fs::absolute(linuxPath).string();
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "stickbridge-wine-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void TempFolder::CopyIn(const std::string& file) const {
  fs::copy_file(file, fs::path(path_) / fs::path(file).filename(), fs::copy_options::overwrite_existing);
}

TerminalHolder::TerminalHolder(const std::string& slavePath) {
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) Fail("pipe");
  holder_ = fork();
  if (holder_ < 0) Fail("fork");
  if (holder_ == 0) {
    // It only waits. The line's hang-up at the end is no reason for it to
    // die early.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ready[0]);
    close(release[1]);
    // Nothing else of the test's may stay open in here: a pty master held
    // by this copy would keep the line up when the test hangs it up.
    const unsigned low = static_cast<unsigned>(std::min(ready[1], release[0]));
    const unsigned high = static_cast<unsigned>(std::max(ready[1], release[0]));
    close_range(3, low - 1, 0);
    close_range(low + 1, high - 1, 0);
    close_range(high + 1, ~0U, 0);
    setsid();
    signal(SIGHUP, SIG_IGN);
    const int fd = open(slavePath.c_str(), O_RDWR);
    if (fd >= 0) ioctl(fd, TIOCSCTTY, 0);
    const char answer = fd >= 0 ? 'y' : 'n';
    (void)!write(ready[1], &answer, 1);
    char byte;
    while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  release_ = release[1];
  char answer = 'n';
  while (read(ready[0], &answer, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  if (answer != 'y') throw std::runtime_error("the pty's session could not open " + slavePath);
}

TerminalHolder::~TerminalHolder() {
  close(release_);
  waitpid(holder_, nullptr, 0);
}

termios PtyComPort::Settings() const {
  termios settings = {};
  if (tcgetattr(pty_.SlaveFd(), &settings) != 0) Fail("tcgetattr");
  return settings;
}

void PtyComPort::SetSettings(const termios& settings) const {
  if (tcsetattr(pty_.SlaveFd(), TCSANOW, &settings) != 0) Fail("tcsetattr");
}

void PtyComPort::StopOutput() const {
  if (tcflow(pty_.SlaveFd(), TCOOFF) != 0) Fail("tcflow");
}

void PtyComPort::ResumeOutput() const {
  if (tcflow(pty_.SlaveFd(), TCOON) != 0) Fail("tcflow");
}

ComLink::ComLink(int number, const std::string& target) : link_(ComLinkPath(number)) { Link(link_, target); }

ComLink::~ComLink() {
  std::error_code ignored;
  fs::remove(link_, ignored);
}

WineProgram::WineProgram(const std::string& exe, const std::vector<std::string>& arguments, const std::string& input,
                         const std::map<std::string, std::string>& environment, bool keepInputOpen,
                         const std::string& workingFolder) {
  const char* wine = std::getenv("STICKBRIDGE_WINE");
  std::vector<std::string> command = {wine != nullptr && *wine != '\0' ? wine : "wine", exe};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> settings;
  for (const auto& [name, value] : environment) settings.push_back(name + "=" + value);

  char errorsPattern[] = "/tmp/stickbridge-wine-stderr-XXXXXX";
  const int errors = mkstemp(errorsPattern);
  if (errors < 0) Fail("mkstemp");
  errorsPath_ = errorsPattern;
  const std::string directory = workingFolder.empty() ? fs::path(exe).parent_path().string() : workingFolder;

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
  pid_ = fork();
  if (pid_ < 0) Fail("fork");
  if (pid_ == 0) {
    // A new session: the program must not share one with the pty's owner.
    setsid();
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(errors, STDERR_FILENO);
    if (chdir(directory.c_str()) != 0) _exit(126);
    for (std::string& setting : settings) putenv(setting.data());
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(errors);
  input_ = in[1];
  signal(SIGPIPE, SIG_IGN);
  (void)!write(input_, input.data(), input.size());
  if (!keepInputOpen) CloseInput();

  outputFd_ = out[0];
  reader_ = std::thread([this, fd = out[0]] {
    char chunk[4096];
    ssize_t count;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !readingStopped_; });
      }
      count = read(fd, chunk, sizeof chunk);
      if (count <= 0 && !(count < 0 && errno == EINTR)) break;
      const std::lock_guard<std::mutex> lock(mutex_);
      for (ssize_t i = 0; i < count; ++i) {
        if (chunk[i] != '\r') output_ += chunk[i];
      }
      changed_.notify_all();
    }
    close(fd);
  });
}

WineProgram::~WineProgram() {
  ReadOutputAgain();
  Wait(milliseconds(0));
  CloseInput();
  if (reader_.joinable()) reader_.join();
  unlink(errorsPath_.c_str());
}

void WineProgram::Signal(int signal) const {
  if (!exited_) kill(pid_, signal);
}

void WineProgram::StopReadingOutput() {
  const std::lock_guard<std::mutex> lock(mutex_);
  readingStopped_ = true;
  fcntl(outputFd_, F_SETPIPE_SZ, 4096);
}

void WineProgram::ReadOutputAgain() {
  const std::lock_guard<std::mutex> lock(mutex_);
  readingStopped_ = false;
  changed_.notify_all();
}

void WineProgram::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

std::string WineProgram::Output() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

bool WineProgram::WaitForOutput(const std::string& text, milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
}

int WineProgram::Wait(milliseconds timeout) {
  if (exited_) return exitCode_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  pid_t done;
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    poll(nullptr, 0, 10);
  }
  if (done == 0) {
    // Out of time: the program's whole session goes, and only it.
    kill(-pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    exitCode_ = -1;
  } else {
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  exited_ = true;
  CloseInput();
  if (reader_.joinable()) reader_.join();
  return exitCode_;
}

std::string WineProgram::Errors() const {
  std::ifstream errors(errorsPath_);
  return std::string(std::istreambuf_iterator<char>(errors), {});
}

int RunToEnd(const std::string& exe, const std::vector<std::string>& arguments, milliseconds timeout) {
  WineProgram program(exe, arguments, "");
  return program.Wait(timeout);
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

}  // namespace stickbridge::wine
