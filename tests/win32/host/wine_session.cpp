/*
 * Gives a Linux test what it needs to run Windows programs under Wine: COM names linked to ptys,
 * temporary folders, and programs started with their streams captured. A port is a symlink in the
 * prefix's dosdevices folder, and its pty is held as the terminal of a separate session. A
 * program's pipes and error file are opened before it starts, then a thread gathers its output
 * under a mutex and wakes those waiting for text. That thread ends at end of file, so waiting for
 * a program also joins it, and the output is complete afterwards.
 */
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

// Reads errno, so it has to come directly after the call that failed.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

std::string ComLinkPath(int number) { return Prefix() + "/dosdevices/com" + std::to_string(number); }

// Creating a symlink fails when the name exists, so a link left under this number goes first. Only
// the removal's error is ignored; a failed creation throws.
void Link(const std::string& link, const std::string& target) {
  std::error_code ignored;
  fs::remove(link, ignored);
  fs::create_symlink(target, link);
}

}  // namespace

// An empty value counts as unset: with it, ComLinkPath(21) would name /dosdevices/com21 at the
// root of the file system.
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

// A relative path is taken from the test's current folder: in /tmp, "a/b.txt" becomes
// Z:\tmp\a\b.txt.
std::string WindowsPath(const std::string& linuxPath) {
  std::string path = "Z:" + fs::absolute(linuxPath).string();
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "stickbridge-wine-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so pattern is the folder's real path
  // afterwards.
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

TerminalHolder::TerminalHolder(const std::string& slavePath)
    : holder_(nullptr, [&slavePath] {
        // It only waits. The line's hang-up at the end is no reason for it
        // to die early; the test's end is.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // TIOCSCTTY needs a session leader that has no controlling terminal yet, which setsid
        // makes of this process.
        setsid();
        signal(SIGHUP, SIG_IGN);
        const int fd = open(slavePath.c_str(), O_RDWR);
        if (fd >= 0) ioctl(fd, TIOCSCTTY, 0);
        return fd >= 0;
      }) {
  if (!holder_.Holding()) throw std::runtime_error("the pty's session could not open " + slavePath);
}

// The settings belong to the terminal, not to a descriptor, so what a program sets through its COM
// name shows here too.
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

namespace {

testing::CommandLine WineCommand(const std::string& exe, const std::vector<std::string>& arguments) {
  const char* wine = std::getenv("STICKBRIDGE_WINE");
  std::vector<std::string> words = {exe};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return testing::CommandLine(wine != nullptr && *wine != '\0' ? wine : "wine", words, true);
}

}  // namespace

WineProgram::Streams::Streams() {
  char errorsPattern[] = "/tmp/stickbridge-wine-stderr-XXXXXX";
  errors = mkstemp(errorsPattern);
  if (errors < 0) Fail("mkstemp");
  errorsPath = errorsPattern;
  // The copies dup2 makes in the child lose close-on-exec and stay open, while these originals
  // close. A program that kept the writing end of its own input would never see that input end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
}

// Without a workingFolder, exe needs a folder in its path, since chdir to an empty path fails.
WineProgram::WineProgram(const std::string& exe, const std::vector<std::string>& arguments, const std::string& input,
                         const std::map<std::string, std::string>& environment, bool keepInputOpen,
                         const std::string& workingFolder)
    : WineProgram(WineCommand(exe, arguments), Settings(environment),
                  workingFolder.empty() ? fs::path(exe).parent_path().string() : workingFolder) {
  // A program that ends before reading its input would otherwise kill the test with SIGPIPE. The
  // setting holds for the whole test process.
  signal(SIGPIPE, SIG_IGN);
  (void)!write(input_, input.data(), input.size());
  if (!keepInputOpen) CloseInput();
}

std::vector<std::string> WineProgram::Settings(const std::map<std::string, std::string>& environment) {
  std::vector<std::string> settings;
  for (const auto& [name, value] : environment) settings.push_back(name + "=" + value);
  return settings;
}

WineProgram::WineProgram(const testing::CommandLine& command, std::vector<std::string> settings,
                         const std::string& directory)
    : child_(command, [&] {
        // A new session: the program must not share one with the pty's owner.
        setsid();
        dup2(streams_.in[0], STDIN_FILENO);
        dup2(streams_.out[1], STDOUT_FILENO);
        dup2(streams_.errors, STDERR_FILENO);
        if (chdir(directory.c_str()) != 0) return false;
        // putenv keeps the pointer instead of copying, so the strings must live until the program
        // is executed. This runs in the child and leaves the test's own environment alone.
        for (std::string& setting : settings) putenv(setting.data());
        return true;
      }) {
  if (!child_.Started()) Fail("fork");
  close(streams_.in[0]);
  // While the parent held this writing end, the reader would never see end of file and joining it
  // would hang.
  close(streams_.out[1]);
  close(streams_.errors);
  input_ = streams_.in[1];
  outputFd_ = streams_.out[0];
  reader_ = std::thread([this, fd = streams_.out[0]] {
    char chunk[4096];
    ssize_t count;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return !readingStopped_; });
      }
      // Read without the lock, so Output and WaitForOutput work while no data comes.
      count = read(fd, chunk, sizeof chunk);
      if (count <= 0 && !(count < 0 && errno == EINTR)) break;
      const std::lock_guard<std::mutex> lock(mutex_);
      for (ssize_t i = 0; i < count; ++i) {
        // Dropping each CR by itself also handles a CRLF split between two chunks. A lone CR goes
        // as well: "a\rb" is kept as "ab".
        if (chunk[i] != '\r') output_ += chunk[i];
      }
      changed_.notify_all();
    }
    close(fd);
  });
}

WineProgram::~WineProgram() {
  // Must come before Wait, which joins the reader: a stopped one sleeps on changed_ and would
  // never reach end of file.
  ReadOutputAgain();
  Wait(milliseconds(0));
  CloseInput();
  if (reader_.joinable()) reader_.join();
  unlink(streams_.errorsPath.c_str());
}

void WineProgram::Signal(int signal) const { child_.Signal(signal); }

// The reader checks the flag before each read, so a read already under way still delivers one
// chunk. Call ReadOutputAgain before Wait.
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
  // Makes further calls harmless; closing the old number twice could hit a descriptor opened
  // since.
  input_ = -1;
}

std::string WineProgram::Output() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

// Searches everything collected so far, so text that came before the call counts, as does text
// split over several chunks.
bool WineProgram::WaitForOutput(const std::string& text, milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return output_.find(text) != std::string::npos; });
}

// Input stays open until the program has ended or been killed, so one that reads to the end of its
// input needs CloseInput first, or it runs into the timeout.
int WineProgram::Wait(milliseconds timeout) {
  if (child_.Wait(timeout, [] { poll(nullptr, 0, 10); }) < 0) {
    // Out of time: the program's whole session goes, and only it.
    child_.KillGroup();
  }
  CloseInput();
  if (reader_.joinable()) reader_.join();
  return child_.EndedBySignal() ? -1 : child_.ExitCode();
}

// Opens the file afresh by its path, so it can be called while the program still runs.
std::string WineProgram::Errors() const {
  std::ifstream errors(streams_.errorsPath);
  return std::string(std::istreambuf_iterator<char>(errors), {});
}

int RunToEnd(const std::string& exe, const std::vector<std::string>& arguments, milliseconds timeout) {
  WineProgram program(exe, arguments, "");
  return program.Wait(timeout);
}

// A file that cannot be opened gives no lines. Only the LF is removed, so a line ending in CRLF
// keeps its CR.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

}  // namespace stickbridge::wine
