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
#include <linux/input.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/qemu/guest_support.h"
#include "tests/support/expected_text.h"

namespace {

using namespace stickbridge::guest;
namespace support = stickbridge::testing;

// Bounds for what must happen; generous for an emulator without hardware
// virtualisation, yet short enough that a program which never does it fails
// in a few seconds rather than a minute.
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
// The loss line, and on standard error (the same terminal) the adapter it
// waits for: the one plugged in again has the same serial number, which
// the host gives it.
const std::string kLossLine =
    "Lost serial connection, waiting for COM1...\n"
    "stickbridge: waiting for the device COM1 was: USB 0403:6001 serial \"STICK42\", interface 1.0\n";
const std::string kReconnectLines = support::kSerialConnected;

void Measured(const std::string& what) { std::printf("usb-unplug: measured: %s\n", what.c_str()); }

long MillisecondsSince(Clock::time_point then) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - then).count());
}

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

std::string SetUpLines(int device) { return DriverFoundLines() + support::DeviceAcquired(device) + support::kReady; }

// A run that ends while the adapter is out: no line for a serial connection
// that is already closed.
const std::string kClosingWhileOut =
    support::kJoystickDisconnected + std::string(support::kClosingDown) + support::kPause + "\n";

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

// The joystick's event node, read from before the first report to the end.
class JoystickReader {
 public:
  explicit JoystickReader(const Joystick& joystick) : joystick_(joystick), registration_(event_) {
    event_.fd = OpenNode(joystick.event);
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
    ExpectText(ChildNode(joystick_.sysfs, "event"), joystick_.event, "the joystick's event node " + when);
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
  // Up to the last whole line: a log line may be half on the terminal yet.
  const std::string shown = program.Transcript();
  const std::string before = shown.substr(0, shown.rfind('\n') + 1);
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
  const std::vector<JoystickState> states = StatesAfter(reports);

  adapter.Fresh();
  Adapter::Ask("silence");
  Program program(binary);
  program.Answer("1", "1", "0");
  program.WaitForEnding(SetUpLines(1), "set-up");
  const Joystick joystick = FindJoystick(kJoystick1, JsNode::kNotWanted);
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
  program.WaitForEnding(support::kPause, "ESC while the adapter is out", kNoticeLoss);
  reader.ExpectGone();
  program.PressKeyAtPause();
  ExpectEq(program.WaitForExit(), 0, "exit code after ESC while the adapter is out");
  std::string logLines[5];
  for (std::size_t i = 1; i < states.size(); ++i) logLines[i] = LogLine(states[i]);
  ExpectText(WithoutRepeatedLogLines(program.Transcript()),
             Prompts("1", "1", "0") + SetUpLines(1) + logLines[1] + logLines[2] + kLossLine + kReconnectLines +
                 logLines[3] + logLines[4] + kLossLine + support::kEsc + kClosingWhileOut,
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
  const Joystick joystick = FindJoystick(kJoystick2, JsNode::kNotWanted);
  JoystickReader reader(joystick);
  reader.ExpectReport(JoystickState(), fed, "the report on joystick 2");

  PullOut(adapter, program, reader, fed, kJoystick2);
  Expect(kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
  program.WaitForEnding(support::kPause, "SIGTERM while the adapter is out", kNoticeLoss);
  reader.ExpectGone();
  program.PressKeyAtPause();
  ExpectEq(program.WaitForExit(), 0, "exit code after SIGTERM while the adapter is out");
  ExpectText(program.Transcript(), Prompts("1", "2", "1") + SetUpLines(2) + kLossLine + kClosingWhileOut,
             "transcript of the run ended by SIGTERM while the adapter was out");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = SetUpGuestProgram("usb-unplug", argc, argv);
  if (binary.empty()) return 2;
  Adapter adapter;
  RunScenario("ESC while out", [&] { EscapeWhileOutRun(binary, adapter); });
  RunScenario("SIGTERM while out", [&] { TerminateWhileOutRun(binary, adapter); });
  Adapter::Ask("silence");
  return Summary();
}
