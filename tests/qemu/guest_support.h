#pragma once

// What the test programs run inside the qemu guest share: checks that print
// a line per failure, descriptors read all the time while the programs run,
// the real stickbridge on a terminal of its own, and the joystick as the
// guest kernel's evdev shows it. Plain C++ and POSIX only: no GoogleTest in
// the guest.

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/expected_text.h"
#include "tests/support/pty.h"

namespace stickbridge::guest {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Generous: the guest runs without hardware virtualisation on most hosts,
// and none of the waits bounded by it is expected to come near it.
inline constexpr milliseconds kWait{20000};

// ---- Checks -----------------------------------------------------------

// The word each line of the program's output starts with, and how many
// checks have failed so far.
inline const char* checkName = "guest";
inline int failures = 0;

// A step without which the rest of a scenario makes no sense.
struct Fatal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Text with its control characters shown, a line per line.
inline std::string Visible(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    if (c == '\n') {
      shown += "\\n\n    ";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(c));
      shown += escaped;
    } else {
      shown += c;
    }
  }
  return shown;
}

inline void Fail(const std::string& what) {
  ++failures;
  std::printf("%s: FAIL: %s\n", checkName, what.c_str());
  std::fflush(stdout);
}

inline void Expect(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

template <typename T>
void ExpectEq(const T& actual, const T& expected, const std::string& what) {
  if (actual == expected) return;
  std::ostringstream text;
  text << what << ": got " << actual << ", want " << expected;
  Fail(text.str());
}

inline void ExpectText(const std::string& actual, const std::string& expected, const std::string& what) {
  if (actual == expected) return;
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  Fail(what + " differs at byte " + std::to_string(at) + "\n  got:\n    " + Visible(actual) + "\n  want:\n    " +
       Visible(expected));
}

// Readies a guest program: its checks' name, its output line by line, and
// its one argument, the stickbridge binary; "" after a usage line when the
// argument is not there.
inline std::string SetUpGuestProgram(const char* name, int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STICKBRIDGE_BINARY\n", argv[0]);
    return "";
  }
  checkName = name;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A hung-up terminal of ours must not end the test.
  signal(SIGPIPE, SIG_IGN);
  return argv[1];
}

// Runs one scenario of the program, a Fatal or any other exception ending
// only it, and prints whether its checks passed.
template <typename Scenario>
void RunScenario(const char* name, Scenario scenario) {
  const int before = failures;
  const auto start = Clock::now();
  try {
    scenario();
  } catch (const std::exception& error) {
    Fail(std::string(name) + " stopped: " + error.what());
  }
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  std::printf("%s: %s: %s (%lld ms)\n", checkName, name, failures == before ? "ok" : "FAILED",
              static_cast<long long>(took));
}

// The program's last line and exit status: 0 only when every check passed.
inline int Summary() {
  if (failures == 0) {
    std::printf("%s: ok\n", checkName);
    return 0;
  }
  std::printf("%s: %d failures\n", checkName, failures);
  return 1;
}

// ---- Files ------------------------------------------------------------

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

inline bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

inline std::string KernelRelease() {
  utsname names;
  return uname(&names) == 0 ? names.release : "";
}

// ---- Reading while the programs run -----------------------------------

// Something the test reads while the programs run: a terminal's output, an
// event node, a js node. Everything read is kept.
struct Source {
  int fd = -1;
  std::string data;
  int error = 0;  // errno of the read that ended it, if one did
};

inline std::vector<Source*> sources;

// Reads every source until done() holds or the timeout passes; false on a
// timeout. All sources are read all the time, so that no node's queue fills
// up while the test waits for something else.
template <typename Done>
bool WaitUntil(Done done, milliseconds timeout = kWait) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::vector<pollfd> ready;
    for (Source* source : sources) {
      if (source->fd < 0 || source->error != 0) continue;
      char bytes[4096];
      ssize_t count;
      while ((count = read(source->fd, bytes, sizeof bytes)) > 0) source->data.append(bytes, count);
      if (count < 0 && errno != EAGAIN && errno != EINTR) source->error = errno;
      if (source->error == 0) ready.push_back({source->fd, POLLIN, 0});
    }
    if (done()) return true;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // Short, so that conditions which no descriptor announces (an exit, a
    // node that appears) are seen soon too.
    poll(ready.data(), ready.size(), static_cast<int>(left < 10 ? left : 10));
  }
}

// Lets time pass, reading all the while.
inline void Pass(milliseconds time) {
  WaitUntil([] { return false; }, time);
}

// A source read by WaitUntil for as long as this lives.
class Registration {
 public:
  explicit Registration(Source& source) : source_(source) { sources.push_back(&source); }
  ~Registration() {
    for (auto it = sources.begin(); it != sources.end(); ++it) {
      if (*it == &source_) {
        sources.erase(it);
        return;
      }
    }
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  Source& source_;
};

// ---- The program on its terminal --------------------------------------

// The real stickbridge on a terminal of its own: the slave of a pty is its
// controlling terminal and its standard input, output and error, as when a
// user starts it from a console. The terminal keeps its default settings.
class Program {
 public:
  explicit Program(const std::string& binary)
      : registration_(output_), child_(binary, [terminalPath = pty_.SlavePath().c_str()] {
          setsid();
          const int terminal = open(terminalPath, O_RDWR | O_NOCTTY);
          if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) return false;
          dup2(terminal, STDIN_FILENO);
          dup2(terminal, STDOUT_FILENO);
          dup2(terminal, STDERR_FILENO);
          if (terminal > STDERR_FILENO) close(terminal);
          return true;
        }) {
    if (!child_.Started()) throw Fatal("fork failed");
    output_.fd = pty_.MasterFd();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t Pid() const { return child_.Pid(); }

  // What the terminal showed, without the carriage returns that a terminal
  // with default settings puts before each line break.
  std::string Transcript() const {
    std::string text;
    for (const char c : output_.data) {
      if (c != '\r') text += c;
    }
    return text;
  }

  bool Shows(const std::string& text) const { return Transcript().find(text) != std::string::npos; }
  bool EndsWith(const std::string& ending) const { return testing::EndsWith(Transcript(), ending); }

  // False when the terminal did not come to end with this within the time.
  bool AwaitEnding(const std::string& ending, milliseconds timeout = kWait) {
    return WaitUntil([&] { return EndsWith(ending) || Exited(); }, timeout) && EndsWith(ending);
  }
  void WaitForEnding(const std::string& ending, const std::string& step, milliseconds timeout = kWait) {
    if (!AwaitEnding(ending, timeout)) {
      throw Fatal(step + ": the terminal does not end with \"" + Visible(ending) + "\"; it shows:\n    " +
                  Visible(Transcript()));
    }
  }

  void Type(const std::string& keys) {
    if (!pty_.Write(reinterpret_cast<const std::uint8_t*>(keys.data()), keys.size())) {
      throw Fatal("cannot type on the terminal");
    }
  }

  // Answers the three questions one by one, each once it has been asked, as
  // a user does; the terminal echoes each answer.
  void Answer(const std::string& port, const std::string& device, const std::string& logging) {
    WaitForEnding(testing::kPortPrompt, "first question");
    Type(port + "\n");
    WaitForEnding(testing::kDevicePrompt, "second question");
    Type(device + "\n");
    WaitForEnding(testing::kLoggingPrompt, "third question");
    Type(logging + "\n");
  }

  // Presses a key at the pause. The program empties its input just before
  // it waits, so the key goes in only once the program is blocked reading
  // its terminal (read, syscall 0, on descriptor 0).
  void PressKeyAtPause() {
    WaitForEnding(testing::kPause, "pause");
    const std::string syscallFile = "/proc/" + std::to_string(Pid()) + "/syscall";
    const bool waiting = WaitUntil([&] { return ReadFile(syscallFile).rfind("0 0x0 ", 0) == 0 || Exited(); });
    if (!waiting || Exited()) throw Fatal("the program is not waiting for a key at the pause");
    Type("x");
  }

  bool Exited() { return child_.Exited(); }

  // The exit code, once the program has ended and its last output is read.
  int WaitForExit() {
    if (!WaitUntil([&] { return Exited(); })) throw Fatal("the program did not exit");
    Pass(milliseconds(50));
    return child_.ExitCode();
  }

 private:
  testing::Pty pty_;
  Source output_;
  Registration registration_;
  testing::ChildProcess child_;
};

// The dialogue as the terminal shows it, each answer echoed.
inline std::string Prompts(const std::string& port, const std::string& device, const std::string& logging) {
  return testing::kPortPrompt + port + "\n" + testing::kDevicePrompt + device + "\n" + testing::kLoggingPrompt +
         logging + "\n";
}

// From the start to the driver found, which is the guest kernel's uinput.
inline std::string DriverFoundLines() {
  return testing::kStarting + std::string(testing::kCreatingJoystick) +
         "Driver found:\nVendor:Linux, Product:uinput, Ver:" + KernelRelease() + "\n";
}

// ---- The joystick -----------------------------------------------------

// One controller reply, as its channels, and what it must make of the joystick.
struct Report {
  std::int16_t lHori, lVert, rHori, rVert, switchValue;
};

struct JoystickState {
  int axes[4] = {1000, 1000, 1000, 1000};  // X Y Z Rx, as the device is made
  int button = 0;
};

inline constexpr std::uint16_t kAxisCodes[4] = {ABS_X, ABS_Y, ABS_Z, ABS_RX};

inline JoystickState After(const JoystickState& before, const Report& report) {
  JoystickState state = before;
  state.axes[0] = report.lHori + 1000;
  state.axes[1] = report.lVert + 1000;
  state.axes[2] = report.rHori + 1000;
  state.axes[3] = report.rVert + 1000;
  if (report.switchValue == 780) state.button = 1;
  if (report.switchValue == -780) state.button = 0;
  return state;
}

// The joystick before the first report, then after each.
inline std::vector<JoystickState> StatesAfter(const std::vector<Report>& reports) {
  std::vector<JoystickState> states = {JoystickState()};
  for (const Report& report : reports) states.push_back(After(states.back(), report));
  return states;
}

inline std::string LogLine(const JoystickState& state) {
  return testing::LogLine({state.axes[0], state.axes[1], state.axes[2], state.axes[3], state.button});
}

// An evdev frame as text, one "type code value" per event, for exact
// comparison and readable failures.
using Frame = std::vector<std::string>;

inline std::string Event(int type, int code, int value) {
  return std::to_string(type) + " " + std::to_string(code) + " " + std::to_string(value);
}

inline std::string Join(const Frame& frame) {
  std::string text;
  for (const std::string& event : frame) text += (text.empty() ? "" : ", ") + event;
  return "[" + text + "]";
}

// The kernel passes on only what changed: an axis or the button written
// with its current value yields no event.
inline Frame ExpectedFrame(const JoystickState& before, const JoystickState& after) {
  Frame frame;
  for (int axis = 0; axis < 4; ++axis) {
    if (after.axes[axis] != before.axes[axis]) frame.push_back(Event(EV_ABS, kAxisCodes[axis], after.axes[axis]));
  }
  if (after.button != before.button) frame.push_back(Event(EV_KEY, BTN_TRIGGER, after.button));
  frame.push_back(Event(EV_SYN, SYN_REPORT, 0));
  return frame;
}

inline std::vector<Frame> Frames(const std::string& bytes) {
  std::vector<Frame> frames;
  Frame frame;
  for (std::size_t at = 0; at + sizeof(input_event) <= bytes.size(); at += sizeof(input_event)) {
    input_event event;
    std::memcpy(&event, bytes.data() + at, sizeof event);
    frame.push_back(Event(event.type, event.code, event.value));
    if (event.type == EV_SYN) {
      frames.push_back(frame);
      frame.clear();
    }
  }
  return frames;
}

// The joystick as the kernel shows it: its input device in sysfs and its
// nodes (js only where asked for).
struct Joystick {
  std::string sysfs;  // /sys/class/input/inputN
  std::string event;  // /dev/input/eventM
  std::string js;     // /dev/input/jsK
};

inline std::vector<std::string> InputDevicesNamed(const std::string& name) {
  std::vector<std::string> found;
  DIR* folder = opendir("/sys/class/input");
  if (folder == nullptr) return found;
  while (const dirent* entry = readdir(folder)) {
    const std::string path = std::string("/sys/class/input/") + entry->d_name;
    if (std::strncmp(entry->d_name, "input", 5) == 0 && ReadFile(path + "/name") == name + "\n") {
      found.push_back(path);
    }
  }
  closedir(folder);
  return found;
}

// The /dev/input node of an input device whose name starts with prefix
// ("event", "js"), or "" when it has none.
inline std::string ChildNode(const std::string& sysfs, const std::string& prefix) {
  std::string node;
  DIR* folder = opendir(sysfs.c_str());
  if (folder == nullptr) return node;
  while (const dirent* entry = readdir(folder)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
      node = std::string("/dev/input/") + entry->d_name;
  }
  closedir(folder);
  return node;
}

enum class JsNode { kWanted, kNotWanted };

// event0 is the guest's keyboard: the joystick is found by its name. The
// nodes appear a moment after the device, as each handler binds.
inline Joystick FindJoystick(const std::string& name, JsNode jsNode) {
  const bool wantJs = jsNode == JsNode::kWanted;
  Joystick joystick;
  const bool found = WaitUntil([&] {
    const std::vector<std::string> devices = InputDevicesNamed(name);
    if (devices.size() != 1) return false;
    joystick = {devices[0], ChildNode(devices[0], "event"), wantJs ? ChildNode(devices[0], "js") : ""};
    const bool eventThere = !joystick.event.empty() && Exists(joystick.event);
    return eventThere && (!wantJs || (!joystick.js.empty() && Exists(joystick.js)));
  });
  if (!found) {
    throw Fatal("no input device \"" + name + "\" with an event " + (wantJs ? "and a js node" : "node"));
  }
  return joystick;
}

inline int OpenNode(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw Fatal("cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

}  // namespace stickbridge::guest
