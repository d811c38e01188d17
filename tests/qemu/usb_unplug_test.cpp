// Runs inside the qemu guest: the real stickbridge binary with its
// controller behind an emulated USB serial adapter (ttyUSB0, COM1) that is
// pulled out and plugged in again mid-run. The host side (usb_unplug_host)
// plays the controller and moves the adapter when this program asks for it
// with "@host ..." lines on the console.
//
// usage: usb_unplug_test STICKBRIDGE_BINARY
// Prints one line per check that fails and a last line "usb-unplug: ok" or
// "usb-unplug: N failures"; the exit status is 0 only when all passed.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/pty.h"

namespace {

using stickbridge::testing::Pty;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bounds for what must happen; generous for an emulator without hardware
// virtualisation, yet short enough that a program which never does it fails
// in a few seconds rather than a minute.
constexpr milliseconds kWait{20000};
constexpr milliseconds kNoticeLoss{5000};
constexpr milliseconds kAdapterMoves{10000};
constexpr milliseconds kReconnect{5000};
// How soon after the loss line the dead port must be closed.
constexpr milliseconds kCloseAtOnce{1000};
// How long the adapter stays out, and how much of that time the waiting
// program may spend on the processor. Under the emulator a program that
// wakes every 10 ms to test ESC uses about 4 % (each wake-up costs far more
// than on hardware, and more on a loaded host); one that spins uses all.
constexpr milliseconds kOutFor{2000};
constexpr double kMaxCpuShareWhileOut = 0.10;
// The program tries COM1 about twice a second: once the adapter is back it
// must be connected within a retry period or two, plus the emulator's delay.
constexpr milliseconds kReconnectAfterNode{1500};
// The program settles this long after its StartFrame before it polls.
constexpr milliseconds kSettle{2000};
constexpr milliseconds kSettleSlack{100};

const char kAdapter[] = "/dev/ttyUSB0";
const char kLossLine[] = "Lost serial connection, waiting for COM1...\n";
const char kReconnectLines[] = "Creating serial connection\nFound serial port\nConnected to serial port\n";

int failures = 0;

struct Fatal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Visible(const std::string& text) {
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

void Fail(const std::string& what) {
  ++failures;
  std::printf("usb-unplug: FAIL: %s\n", what.c_str());
}

void Expect(bool ok, const std::string& what) {
  if (!ok) Fail(what);
}

template <typename T>
void ExpectEq(const T& actual, const T& expected, const std::string& what) {
  if (actual == expected) return;
  std::ostringstream text;
  text << what << ": got " << actual << ", want " << expected;
  Fail(text.str());
}

void ExpectText(const std::string& actual, const std::string& expected, const std::string& what) {
  if (actual == expected) return;
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  Fail(what + " differs at byte " + std::to_string(at) + "\n  got:\n    " + Visible(actual) + "\n  want:\n    " +
       Visible(expected));
}

void Measured(const std::string& what) { std::printf("usb-unplug: measured: %s\n", what.c_str()); }

long MillisecondsSince(Clock::time_point then) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - then).count());
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// Something read while the programs run; everything read is kept.
struct Source {
  int fd = -1;
  std::string data;
  int error = 0;
};

std::vector<Source*> sources;

// Reads every source until done() holds or the timeout passes; false on a
// timeout. All sources are read all the time, so no queue fills up.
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
    poll(ready.data(), ready.size(), static_cast<int>(left < 10 ? left : 10));
  }
}

void Pass(milliseconds time) {
  WaitUntil([] { return false; }, time);
}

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

// The adapter as the host moves it. Each move is asked for on the console
// and awaited in /dev.
class Adapter {
 public:
  // The /dev/ttyUSB* there is, or "" when none is.
  static std::string Node() {
    std::vector<std::string> nodes = Nodes();
    return nodes.empty() ? "" : nodes.front();
  }
  static std::vector<std::string> Nodes() {
    std::vector<std::string> nodes;
    DIR* dev = opendir("/dev");
    if (dev == nullptr) return nodes;
    while (const dirent* entry = readdir(dev)) {
      if (std::strncmp(entry->d_name, "ttyUSB", 6) == 0) nodes.push_back(std::string("/dev/") + entry->d_name);
    }
    closedir(dev);
    return nodes;
  }

  static void Ask(const std::string& command) {
    std::printf("@host %s\n", command.c_str());
    std::fflush(stdout);
  }

  // The milliseconds until no adapter node was left.
  long Unplug() {
    Ask("unplug");
    plugged_ = false;
    const auto asked = Clock::now();
    if (!WaitUntil([] { return Nodes().empty(); }, kAdapterMoves))
      throw Fatal("the adapter's node outlived the unplug");
    return MillisecondsSince(asked);
  }

  // The milliseconds until an adapter node was there.
  long Replug() {
    Ask("replug");
    plugged_ = true;
    const auto asked = Clock::now();
    if (!WaitUntil([] { return !Nodes().empty(); }, kAdapterMoves)) throw Fatal("no adapter node after the replug");
    return MillisecondsSince(asked);
  }

  // Plugged in as ttyUSB0, whatever an earlier scenario left behind.
  void Fresh() {
    if (plugged_ && Node() == kAdapter && Nodes().size() == 1) return;
    if (plugged_) Unplug();
    Replug();
    if (Node() != kAdapter) throw Fatal("the adapter came back as \"" + Node() + "\", not " + kAdapter);
  }

 private:
  bool plugged_ = true;  // the probe before us leaves it plugged in
};

// How much processor time a process has used, in milliseconds.
long CpuMilliseconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold spaces; the fields after it may not.
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return -1;
  std::istringstream fields(stat.substr(nameEnd + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int number = 3; number <= 15 && fields >> field; ++number) {
    if (number == 14) utime = std::stol(field);
    if (number == 15) stime = std::stol(field);
  }
  return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// The files a process holds open that are (or were) adapter nodes; a
// removed node reads as "/dev/ttyUSB0 (deleted)".
std::vector<std::string> AdapterFilesOpen(pid_t pid) {
  std::vector<std::string> open;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(folder.c_str());
  if (fds == nullptr) return open;
  while (const dirent* entry = readdir(fds)) {
    char target[256] = {};
    if (readlink((folder + "/" + entry->d_name).c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::strncmp(target, "/dev/ttyUSB", 11) == 0) open.push_back(target);
  }
  closedir(fds);
  return open;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
  return "{" + text + "}";
}

// The real stickbridge with a pty's slave as its controlling terminal and
// its standard input, output and error.
class Program {
 public:
  explicit Program(const std::string& binary) : registration_(output_) {
    pid_ = fork();
    if (pid_ < 0) throw Fatal("fork failed");
    if (pid_ == 0) {
      setsid();
      const int terminal = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY);
      if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(126);
      dup2(terminal, STDIN_FILENO);
      dup2(terminal, STDOUT_FILENO);
      dup2(terminal, STDERR_FILENO);
      if (terminal > STDERR_FILENO) close(terminal);
      execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    output_.fd = pty_.MasterFd();
  }
  ~Program() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t Pid() const { return pid_; }

  // What the terminal showed, without the carriage returns it adds.
  std::string Transcript() const {
    std::string text;
    for (const char c : output_.data) {
      if (c != '\r') text += c;
    }
    return text;
  }
  bool EndsWith(const std::string& ending) const {
    const std::string text = Transcript();
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
  }
  bool Shows(const std::string& text) const { return Transcript().find(text) != std::string::npos; }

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

  void Answer(const std::string& port, const std::string& device, const std::string& logging) {
    WaitForEnding("Select port number (default COM \"3\"): ", "first question");
    Type(port + "\n");
    WaitForEnding("Select vJoy configration (default \"1\"): ", "second question");
    Type(device + "\n");
    WaitForEnding("Disalbe logging? 1 for off (default \"0\"): ", "third question");
    Type(logging + "\n");
  }

  // The key goes in only once the program is blocked reading its terminal,
  // as it empties its input just before it waits.
  void PressKeyAtPause() {
    WaitForEnding("Press any key to continue . . . ", "pause");
    const std::string syscallFile = "/proc/" + std::to_string(pid_) + "/syscall";
    const bool waiting = WaitUntil([&] { return ReadFile(syscallFile).rfind("0 0x0 ", 0) == 0 || Exited(); });
    if (!waiting || Exited()) throw Fatal("the program is not waiting for a key at the pause");
    Type("x");
  }

  bool Exited() {
    if (exited_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exited_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  int WaitForExit() {
    if (!WaitUntil([&] { return Exited(); })) throw Fatal("the program did not exit");
    Pass(milliseconds(50));
    return exitCode_;
  }

 private:
  Pty pty_;
  Source output_;
  Registration registration_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int exitCode_ = -1;
};

std::string KernelRelease() {
  utsname names;
  return uname(&names) == 0 ? names.release : "";
}

std::string Prompts(const std::string& port, const std::string& device, const std::string& logging) {
  return "Select port number (default COM \"3\"): " + port + "\n" +
         "Select vJoy configration (default \"1\"): " + device + "\n" +
         "Disalbe logging? 1 for off (default \"0\"): " + logging + "\n";
}

std::string SetUpLines(int device) {
  const std::string number = std::to_string(device);
  return "Starting...\n\n"
         "Creating vJoy connection\n"
         "Driver found:\nVendor:Linux, Product:uinput, Ver:" +
         KernelRelease() + "\n" + "vJoy Device " + number + " is free\n" + "Acquired vJoy Interface number " + number +
         "\n" + "\n" + kReconnectLines + "\nEverything is ready\n\n" + "Running...\nPress ESC to quit\n";
}

// A run that ends while the adapter is out: no line for a serial connection
// that is already closed.
const char kClosingWhileOut[] =
    "Disconnected from joystick\n"
    "Closing down...\n\n"
    "Press any key to continue . . . "
    "\n";
const char kEscLine[] = "\n\nDetected ESC, quitting...\n";

// One controller reply and what it makes of the joystick.
struct Report {
  std::int16_t lHori, lVert, rHori, rVert, switchValue;
};

struct JoystickState {
  int axes[4] = {1000, 1000, 1000, 1000};  // X Y Z Rx
  int button = 0;
};

const std::uint16_t kAxisCodes[4] = {ABS_X, ABS_Y, ABS_Z, ABS_RX};

JoystickState After(const JoystickState& before, const Report& report) {
  JoystickState state = before;
  state.axes[0] = report.lHori + 1000;
  state.axes[1] = report.lVert + 1000;
  state.axes[2] = report.rHori + 1000;
  state.axes[3] = report.rVert + 1000;
  if (report.switchValue == 780) state.button = 1;
  if (report.switchValue == -780) state.button = 0;
  return state;
}

std::string LogLine(const JoystickState& state) {
  char line[128];
  std::snprintf(line, sizeof line, "L vert: %-5d | L hori: %-5d | R vert: %-5d | R hori: %-5d | btn: %-d\n",
                state.axes[1], state.axes[0], state.axes[3], state.axes[2], state.button);
  return line;
}

// The host answers every third poll with the reply it was last given, so a
// report is fed any number of times. The joystick passes on a report only
// once (the kernel drops unchanged values), and the transcript is compared
// with each run of equal log lines taken as one.
std::string WithoutRepeatedLogLines(const std::string& transcript) {
  std::string kept, previous;
  std::size_t at = 0;
  while (at < transcript.size()) {
    const std::size_t end = transcript.find('\n', at);
    const std::size_t next = end == std::string::npos ? transcript.size() : end + 1;
    const std::string line = transcript.substr(at, next - at);
    if (!(line == previous && line.rfind("L vert: ", 0) == 0)) kept += line;
    previous = line;
    at = next;
  }
  return kept;
}

std::string Event(int type, int code, int value) {
  return std::to_string(type) + " " + std::to_string(code) + " " + std::to_string(value);
}

using Frame = std::vector<std::string>;

std::string Join(const Frame& frame) {
  std::string text;
  for (const std::string& event : frame) text += (text.empty() ? "" : ", ") + event;
  return "[" + text + "]";
}

Frame ExpectedFrame(const JoystickState& before, const JoystickState& after) {
  Frame frame;
  for (int axis = 0; axis < 4; ++axis) {
    if (after.axes[axis] != before.axes[axis]) frame.push_back(Event(EV_ABS, kAxisCodes[axis], after.axes[axis]));
  }
  if (after.button != before.button) frame.push_back(Event(EV_KEY, BTN_TRIGGER, after.button));
  frame.push_back(Event(EV_SYN, SYN_REPORT, 0));
  return frame;
}

std::vector<Frame> Frames(const std::string& bytes) {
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

// The joystick as the kernel shows it: its device in sysfs and event node.
struct Joystick {
  std::string sysfs;
  std::string event;
};

std::vector<std::string> InputDevicesNamed(const std::string& name) {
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

std::string EventNode(const std::string& sysfs) {
  std::string node;
  DIR* folder = opendir(sysfs.c_str());
  if (folder == nullptr) return node;
  while (const dirent* entry = readdir(folder)) {
    if (std::strncmp(entry->d_name, "event", 5) == 0) node = std::string("/dev/input/") + entry->d_name;
  }
  closedir(folder);
  return node;
}

Joystick FindJoystick(const std::string& name) {
  Joystick joystick;
  const bool found = WaitUntil([&] {
    const std::vector<std::string> devices = InputDevicesNamed(name);
    if (devices.size() != 1) return false;
    joystick = {devices[0], EventNode(devices[0])};
    return !joystick.event.empty() && Exists(joystick.event);
  });
  if (!found) throw Fatal("no input device \"" + name + "\" with an event node");
  return joystick;
}

// The joystick's event node, read from before the first report to the end.
class JoystickReader {
 public:
  explicit JoystickReader(const Joystick& joystick) : joystick_(joystick), registration_(event_) {
    event_.fd = open(joystick.event.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (event_.fd < 0) throw Fatal("cannot open " + joystick.event + ": " + std::strerror(errno));
  }
  ~JoystickReader() { close(event_.fd); }
  JoystickReader(const JoystickReader&) = delete;
  JoystickReader& operator=(const JoystickReader&) = delete;

  std::size_t FrameCount() const { return Frames(event_.data).size(); }

  // Waits for the next report's frame and checks it is exactly the change
  // the report makes; frames are counted from the reader's start.
  void ExpectReport(const JoystickState& before, const JoystickState& after, const std::string& when) {
    const std::size_t count = FrameCount();
    if (!WaitUntil([&] { return FrameCount() > count || event_.error != 0; })) {
      throw Fatal("no frame on " + joystick_.event + " " + when);
    }
    Pass(milliseconds(50));
    const std::vector<Frame> frames = Frames(event_.data);
    ExpectEq(frames.size(), count + 1, "frames on " + joystick_.event + " " + when);
    const Frame expected = ExpectedFrame(before, after);
    if (frames[count] != expected) Fail("frame " + when + ": " + Join(frames[count]) + ", want " + Join(expected));
    ExpectState(after, when);
  }

  // What the device holds now, asked of the same open node.
  void ExpectState(const JoystickState& state, const std::string& when) {
    for (int axis = 0; axis < 4; ++axis) {
      input_absinfo range = {};
      Expect(ioctl(event_.fd, EVIOCGABS(kAxisCodes[axis]), &range) == 0, "EVIOCGABS " + when);
      ExpectEq(range.value, state.axes[axis], "axis " + std::to_string(kAxisCodes[axis]) + " " + when);
    }
    unsigned char keys[KEY_CNT / 8 + 1] = {};
    Expect(ioctl(event_.fd, EVIOCGKEY(sizeof keys), keys) >= 0, "EVIOCGKEY " + when);
    ExpectEq((keys[BTN_TRIGGER / 8] >> (BTN_TRIGGER % 8)) & 1, state.button, "button " + when);
  }

  // The same device and node, alone with its name, still readable.
  void ExpectSameJoystick(const std::string& name, const std::string& when) {
    ExpectText(Joined(InputDevicesNamed(name)), Joined({joystick_.sysfs}), "devices named \"" + name + "\" " + when);
    ExpectText(EventNode(joystick_.sysfs), joystick_.event, "the joystick's event node " + when);
    ExpectEq(event_.error, 0, "read error of " + joystick_.event + " " + when);
  }

  void ExpectGone() {
    const bool gone = WaitUntil([&] { return !Exists(joystick_.sysfs) && !Exists(joystick_.event); }, kNoticeLoss);
    Expect(gone, "the joystick outlived the run: " + joystick_.sysfs + " " + joystick_.event);
    ExpectEq(event_.error, ENODEV, "read error of the event node after the run");
  }

 private:
  const Joystick joystick_;
  Source event_;
  Registration registration_;
};

void AskReply(const Report& r) {
  Adapter::Ask("reply " + std::to_string(r.lHori) + " " + std::to_string(r.lVert) + " " + std::to_string(r.rHori) +
               " " + std::to_string(r.rVert) + " " + std::to_string(r.switchValue));
}

// Pulls the adapter out under a running program and checks that it notices,
// lets go of the port at once and keeps the joystick as it was. The
// transcript must then end with what it showed before plus the loss line.
void PullOut(Adapter& adapter, Program& program, JoystickReader& reader, const JoystickState& last,
             const std::string& name) {
  const std::string before = program.Transcript();
  const auto asked = Clock::now();
  const long gone = adapter.Unplug();
  Measured("the adapter's node went " + std::to_string(gone) + " ms after the unplug was asked");
  if (program.AwaitEnding(kLossLine, kNoticeLoss)) {
    Measured("the loss line came " + std::to_string(MillisecondsSince(asked)) + " ms after the unplug was asked");
  } else {
    Fail("no \"" + Visible(kLossLine) + "\" within " + std::to_string(kNoticeLoss.count()) +
         " ms of the unplug; the terminal shows:\n    " + Visible(program.Transcript().substr(before.size())));
  }
  ExpectText(WithoutRepeatedLogLines(program.Transcript()), WithoutRepeatedLogLines(before) + kLossLine,
             "the transcript once the adapter is out");
  const bool released = WaitUntil([&] { return AdapterFilesOpen(program.Pid()).empty(); }, kCloseAtOnce);
  Expect(released, "the program still holds " + Joined(AdapterFilesOpen(program.Pid())) + " " +
                       std::to_string(kCloseAtOnce.count()) + " ms after the loss line was due");
  Expect(!program.Exited(), "the program ended when the adapter was pulled out");
  reader.ExpectSameJoystick(name, "once the adapter is out");
  reader.ExpectState(last, "once the adapter is out");
}

// While the adapter is out the program waits quietly: nothing on its
// terminal, nothing fed, hardly any processor time.
void StayOut(Program& program, JoystickReader& reader, const JoystickState& last, const std::string& name) {
  const std::string before = program.Transcript();
  const std::size_t frames = reader.FrameCount();
  const long cpuBefore = CpuMilliseconds(program.Pid());
  const auto start = Clock::now();
  Pass(kOutFor);
  const long cpu = CpuMilliseconds(program.Pid()) - cpuBefore;
  const long elapsed = MillisecondsSince(start);
  Measured("processor time while out: " + std::to_string(cpu) + " ms in " + std::to_string(elapsed) + " ms");
  Expect(cpu >= 0 && cpu < kMaxCpuShareWhileOut * elapsed, "the waiting program used " + std::to_string(cpu) +
                                                               " ms of processor time in " + std::to_string(elapsed) +
                                                               " ms");
  ExpectText(program.Transcript().substr(before.size()), "", "what the terminal showed while the adapter was out");
  ExpectEq(reader.FrameCount(), frames, "frames fed while the adapter was out");
  Expect(!program.Exited(), "the program ended while the adapter was out");
  reader.ExpectSameJoystick(name, "while the adapter is out");
  reader.ExpectState(last, "while the adapter is out");
}

// Plugs the adapter in again: it must come back as ttyUSB0 (the dead one
// was let go), and the program must connect to it within a retry or two.
// The time the connection lines showed, for the settle that follows.
Clock::time_point PlugBackIn(Adapter& adapter, Program& program) {
  const std::string before = program.Transcript();
  const long back = adapter.Replug();
  const auto nodeSeen = Clock::now();
  Measured("the adapter's node came " + std::to_string(back) + " ms after the replug was asked");
  ExpectText(Joined(Adapter::Nodes()), Joined({kAdapter}), "adapter nodes after the replug");
  if (!program.AwaitEnding(kReconnectLines, kReconnect)) {
    throw Fatal("no reconnection within " + std::to_string(kReconnect.count()) +
                " ms of the adapter's return; the terminal shows:\n    " +
                Visible(program.Transcript().substr(before.size())));
  }
  const auto connected = Clock::now();
  const long after = std::chrono::duration_cast<milliseconds>(connected - nodeSeen).count();
  Measured("connected " + std::to_string(after) + " ms after the node came back");
  Expect(after <= kReconnectAfterNode.count(), "connected only " + std::to_string(after) + " ms after the node came");
  ExpectText(program.Transcript().substr(before.size()), kReconnectLines, "what the terminal showed on the replug");
  ExpectText(Joined(AdapterFilesOpen(program.Pid())), Joined({kAdapter}), "adapter files the program holds");
  return connected;
}

// The first report on the new line comes only after the settle.
void ExpectFirstReportAfterSettle(JoystickReader& reader, const JoystickState& before, const JoystickState& after,
                                  Clock::time_point connected) {
  reader.ExpectReport(before, after, "first after the replug");
  const long waited = std::chrono::duration_cast<milliseconds>(Clock::now() - connected).count();
  Measured("first report after the replug fed " + std::to_string(waited) + " ms after the connection lines");
  Expect(
      waited >= (kSettle - kSettleSlack).count(),
      "the first report after the replug came " + std::to_string(waited) + " ms after connecting, before the settle");
}

const char kJoystick1[] = "stickbridge joystick 1";
const char kJoystick2[] = "stickbridge joystick 2";

// Logging on. Two reports, the adapter out for a while, back in, two more
// reports on the same joystick, out again, and ESC while the program waits.
void EscapeWhileOutRun(const std::string& binary, Adapter& adapter) {
  const std::vector<Report> reports = {
      {-1000, 1000, -1, 1, 780}, {500, -500, 250, -250, -780}, {1, -1, 1000, -1000, 780}, {-250, 250, -500, 500, 0}};
  std::vector<JoystickState> states = {JoystickState()};
  for (const Report& report : reports) states.push_back(After(states.back(), report));

  adapter.Fresh();
  Adapter::Ask("silence");
  Program program(binary);
  program.Answer("1", "1", "0");
  program.WaitForEnding(SetUpLines(1), "set-up");
  const Joystick joystick = FindJoystick(kJoystick1);
  JoystickReader reader(joystick);

  for (std::size_t i = 0; i < 2; ++i) {
    AskReply(reports[i]);
    reader.ExpectReport(states[i], states[i + 1], "report " + std::to_string(i + 1));
  }
  PullOut(adapter, program, reader, states[2], kJoystick1);
  StayOut(program, reader, states[2], kJoystick1);

  AskReply(reports[2]);
  const Clock::time_point connected = PlugBackIn(adapter, program);
  ExpectFirstReportAfterSettle(reader, states[2], states[3], connected);
  AskReply(reports[3]);
  reader.ExpectReport(states[3], states[4], "report 4");
  reader.ExpectSameJoystick(kJoystick1, "after the replug");

  PullOut(adapter, program, reader, states[4], kJoystick1);
  program.Type("\x1b");
  program.WaitForEnding("Press any key to continue . . . ", "ESC while the adapter is out", kNoticeLoss);
  reader.ExpectGone();
  program.PressKeyAtPause();
  ExpectEq(program.WaitForExit(), 0, "exit code after ESC while the adapter is out");
  std::string logLines[5];
  for (std::size_t i = 1; i < states.size(); ++i) logLines[i] = LogLine(states[i]);
  ExpectText(WithoutRepeatedLogLines(program.Transcript()),
             Prompts("1", "1", "0") + SetUpLines(1) + logLines[1] + logLines[2] + kLossLine + kReconnectLines +
                 logLines[3] + logLines[4] + kLossLine + kEscLine + kClosingWhileOut,
             "transcript of the run ended by ESC while the adapter was out");
}

// Logging off, device 2: one report, the adapter out, and SIGTERM while the
// program waits.
void TerminateWhileOutRun(const std::string& binary, Adapter& adapter) {
  const Report report = {300, -300, 600, -600, 780};
  const JoystickState fed = After(JoystickState(), report);

  adapter.Fresh();
  AskReply(report);
  Program program(binary);
  program.Answer("1", "2", "1");
  program.WaitForEnding(SetUpLines(2), "set-up");
  const Joystick joystick = FindJoystick(kJoystick2);
  JoystickReader reader(joystick);
  reader.ExpectReport(JoystickState(), fed, "the report on joystick 2");

  PullOut(adapter, program, reader, fed, kJoystick2);
  Expect(kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
  program.WaitForEnding("Press any key to continue . . . ", "SIGTERM while the adapter is out", kNoticeLoss);
  reader.ExpectGone();
  program.PressKeyAtPause();
  ExpectEq(program.WaitForExit(), 0, "exit code after SIGTERM while the adapter is out");
  ExpectText(program.Transcript(), Prompts("1", "2", "1") + SetUpLines(2) + kLossLine + kClosingWhileOut,
             "transcript of the run ended by SIGTERM while the adapter was out");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STICKBRIDGE_BINARY\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  signal(SIGPIPE, SIG_IGN);
  const std::string binary = argv[1];
  Adapter adapter;
  const std::pair<const char*, void (*)(const std::string&, Adapter&)> scenarios[] = {
      {"ESC while out", EscapeWhileOutRun}, {"SIGTERM while out", TerminateWhileOutRun}};
  for (const auto& [name, scenario] : scenarios) {
    const int before = failures;
    const auto start = Clock::now();
    try {
      scenario(binary, adapter);
    } catch (const std::exception& error) {
      Fail(std::string(name) + " stopped: " + error.what());
    }
    std::printf("usb-unplug: %s: %s (%ld ms)\n", name, failures == before ? "ok" : "FAILED", MillisecondsSince(start));
  }
  Adapter::Ask("silence");
  if (failures == 0) {
    std::printf("usb-unplug: ok\n");
    return 0;
  }
  std::printf("usb-unplug: %d failures\n", failures);
  return 1;
}
