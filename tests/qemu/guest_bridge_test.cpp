// Runs inside the qemu guest, as root, against the guest kernel's uinput,
// evdev and joydev: the real stickbridge binary on a real terminal (a pty),
// fed by the controller simulator on a pty reachable as COM1, checked from
// the joystick's event and js nodes and from its whole console transcript.
//
// usage: guest_bridge_test STICKBRIDGE_BINARY
// Prints one line per check that fails and a last line "guest-bridge: ok"
// or "guest-bridge: N failures"; the exit status is 0 only when all passed.
#include <linux/input.h>
#include <linux/joystick.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/qemu/guest_support.h"
#include "tests/support/controller_sim.h"
#include "tests/support/expected_text.h"

namespace {

using namespace stickbridge::guest;
namespace support = stickbridge::testing;
using stickbridge::testing::ControllerSim;

const char* const kComPort = "/dev/ttyACM0";  // COM1 under the Linux naming rule

// The simulator keeps a descriptor of the port's pty slave of its own, so
// the program, whose standard error shares the terminal, names this process
// as another holder of its port.
std::string SharedPortLine() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return "stickbridge: " + std::string(kComPort) + " is open in process " + std::to_string(getpid()) + " (" + name +
         ") too: it may take the controller's replies\n";
}

std::string SetUpLines(int device) {
  return DriverFoundLines() + support::DeviceAcquired(device) + "\n" + support::kSerialFound + SharedPortLine() +
         "Connected to serial port\n" + "\nEverything is ready\n\n" + "Running...\nPress ESC to quit\n";
}

// From the end of the run to the key pressed at the pause, which the
// terminal echoes as a line break.
const std::string kClosingLines = support::kTeardown + support::kClosingDown + support::kPause + "\n";

// joydev's default correction of an axis with range 0..2000 and flat 0:
// centre 1000, slope (1 << 29) / 1000 in units of 2^-14, clamped to
// -32767..32767 (drivers/input/joydev.c, joydev_correct). It maps 0, 1000
// and 2000 to -32767, 0 and 32767.
int JoydevValue(int value) {
  const std::int64_t slope = (1 << 29) / 1000;
  std::int64_t scaled = slope * (value - 1000);
  scaled = scaled >= 0 ? scaled >> 14 : -((-scaled + (1 << 14) - 1) >> 14);  // >> rounds towards -inf
  if (scaled > 32767) scaled = 32767;
  if (scaled < -32767) scaled = -32767;
  return static_cast<int>(scaled);
}

std::string JsEvent(int type, int number, int value) {
  return std::to_string(type) + " " + std::to_string(number) + " " + std::to_string(value);
}

std::vector<std::string> JsEvents(const std::string& bytes) {
  std::vector<std::string> events;
  for (std::size_t at = 0; at + sizeof(js_event) <= bytes.size(); at += sizeof(js_event)) {
    js_event event;
    std::memcpy(&event, bytes.data() + at, sizeof event);
    events.push_back(JsEvent(event.type, event.number, event.value));
  }
  return events;
}

// joydev replays the state at the first read (the button, then the axes),
// then reports each change of a scaled value.
std::vector<std::string> ExpectedJsEvents(const std::vector<JoystickState>& states) {
  std::vector<std::string> events;
  const JoystickState& first = states.front();
  events.push_back(JsEvent(JS_EVENT_BUTTON | JS_EVENT_INIT, 0, first.button));
  for (int axis = 0; axis < 4; ++axis) {
    events.push_back(JsEvent(JS_EVENT_AXIS | JS_EVENT_INIT, axis, JoydevValue(first.axes[axis])));
  }
  for (std::size_t i = 1; i < states.size(); ++i) {
    for (int axis = 0; axis < 4; ++axis) {
      const int before = JoydevValue(states[i - 1].axes[axis]);
      const int after = JoydevValue(states[i].axes[axis]);
      if (after != before) events.push_back(JsEvent(JS_EVENT_AXIS, axis, after));
    }
    if (states[i].button != states[i - 1].button) events.push_back(JsEvent(JS_EVENT_BUTTON, 0, states[i].button));
  }
  return events;
}

// The joystick as the kernel shows it: its input device in sysfs and its
std::vector<int> BitsSet(int fd, unsigned long request, std::size_t bytes) {
  std::vector<unsigned char> bits(bytes);
  std::vector<int> set;
  if (ioctl(fd, request, bits.data()) < 0) return {-1};
  for (std::size_t bit = 0; bit < bytes * 8; ++bit) {
    if (bits[bit / 8] & (1u << (bit % 8))) set.push_back(static_cast<int>(bit));
  }
  return set;
}

std::string List(const std::vector<int>& values) {
  std::string text;
  for (const int value : values) text += (text.empty() ? "" : " ") + std::to_string(value);
  return "{" + text + "}";
}

// What the device says about itself, and that it starts centred with the
// button up.
void CheckDevice(int eventFd, int jsFd, const std::string& name) {
  char actualName[256] = {};
  Expect(ioctl(eventFd, EVIOCGNAME(sizeof actualName - 1), actualName) >= 0, "EVIOCGNAME");
  ExpectText(actualName, name, "evdev name");
  input_id id = {};
  Expect(ioctl(eventFd, EVIOCGID, &id) >= 0, "EVIOCGID");
  ExpectEq<int>(id.bustype, BUS_VIRTUAL, "bus");
  ExpectEq<int>(id.vendor, 0x1209, "vendor");
  ExpectEq<int>(id.product, 0x5342, "product");

  ExpectText(List(BitsSet(eventFd, EVIOCGBIT(0, EV_CNT / 8 + 1), EV_CNT / 8 + 1)), List({EV_SYN, EV_KEY, EV_ABS}),
             "event types");
  ExpectText(List(BitsSet(eventFd, EVIOCGBIT(EV_ABS, ABS_CNT / 8 + 1), ABS_CNT / 8 + 1)),
             List({ABS_X, ABS_Y, ABS_Z, ABS_RX}), "axes");
  ExpectText(List(BitsSet(eventFd, EVIOCGBIT(EV_KEY, KEY_CNT / 8 + 1), KEY_CNT / 8 + 1)), List({BTN_TRIGGER}),
             "buttons");
  ExpectText(List(BitsSet(eventFd, EVIOCGKEY(KEY_CNT / 8 + 1), KEY_CNT / 8 + 1)), List({}), "buttons down");
  for (const std::uint16_t code : kAxisCodes) {
    input_absinfo range = {};
    const std::string axis = "axis " + std::to_string(code);
    Expect(ioctl(eventFd, EVIOCGABS(code), &range) >= 0, "EVIOCGABS " + axis);
    ExpectEq(range.minimum, 0, axis + " minimum");
    ExpectEq(range.maximum, 2000, axis + " maximum");
    ExpectEq(range.fuzz, 0, axis + " fuzz");
    ExpectEq(range.flat, 0, axis + " flat");
    ExpectEq(range.value, 1000, axis + " value before the first report");
  }

  char jsName[256] = {};
  Expect(ioctl(jsFd, JSIOCGNAME(sizeof jsName - 1), jsName) >= 0, "JSIOCGNAME");
  ExpectText(jsName, name, "js name");
  unsigned char count = 0;
  Expect(ioctl(jsFd, JSIOCGAXES, &count) >= 0, "JSIOCGAXES");
  ExpectEq<int>(count, 4, "js axes");
  Expect(ioctl(jsFd, JSIOCGBUTTONS, &count) >= 0, "JSIOCGBUTTONS");
  ExpectEq<int>(count, 1, "js buttons");
}

void CheckDeviceState(int eventFd, const JoystickState& state, const std::string& when) {
  for (int axis = 0; axis < 4; ++axis) {
    input_absinfo range = {};
    ioctl(eventFd, EVIOCGABS(kAxisCodes[axis]), &range);
    ExpectEq(range.value, state.axes[axis], "axis " + std::to_string(kAxisCodes[axis]) + " " + when);
  }
  const std::vector<int> down = BitsSet(eventFd, EVIOCGKEY(KEY_CNT / 8 + 1), KEY_CNT / 8 + 1);
  ExpectText(List(down), state.button ? List({BTN_TRIGGER}) : List({}), "buttons down " + when);
}

// The joystick leaves with its run: device, nodes and all.
void CheckJoystickGone(const Joystick& joystick, Source& event) {
  const bool gone = WaitUntil(
      [&] { return !Exists(joystick.sysfs) && !Exists(joystick.event) && !Exists(joystick.js); }, milliseconds(5000));
  Expect(gone, "the joystick's device or nodes are still there after the release: " + joystick.sysfs + " " +
                   joystick.event + " " + joystick.js);
  ExpectEq(event.error, ENODEV, "read error of the event node after the release");
}

// Every frame the controller got: one StartFrame, then PollFrames only.
void CheckControllerFrames(ControllerSim& sim, std::size_t atLeastPolls) {
  sim.StopBackground();
  sim.Drain(milliseconds(100));
  for (const std::string& violation : sim.Violations()) Fail("controller: " + violation);
  ExpectEq<std::size_t>(sim.StartFrames(), 1, "StartFrames");
  Expect(sim.PollFrames() >= atLeastPolls,
         "only " + std::to_string(sim.PollFrames()) + " PollFrames, want at least " + std::to_string(atLeastPolls));
  ExpectEq<std::size_t>(sim.PendingBytes(), 0, "bytes after the last whole frame");
  ExpectEq<std::size_t>(sim.Received().size(), ControllerSim::kFrameSize * (1 + sim.PollFrames()),
                        "bytes the controller got");
}

// A reply is fed only when a single receive reads it whole, and the
// program receives right after each poll: whether a reply is read in the
// pass of its poll or the next depends on the guest's scheduling, and two
// replies read together are both dropped. So every reply follows this many
// unanswered polls: a reply is alone in the port's queue even when the
// controller falls several polls behind (a stalled emulator, first runs of
// code under the emulator), and the count of fed reports stays exact.
constexpr std::size_t kSilentPollsBefore = 3;

void Script(ControllerSim& sim, const Report& r) {
  for (std::size_t silent = 0; silent < kSilentPollsBefore; ++silent) sim.Then(ControllerSim::Silence());
  sim.Then(ControllerSim::Send(ControllerSim::Reply(r.lHori, r.lVert, r.rHori, r.rVert, r.switchValue)));
}

// The controller's COM1 for one scenario.
class ComPort {
 public:
  explicit ComPort(const ControllerSim& sim) {
    unlink(kComPort);
    if (symlink(sim.SlavePath().c_str(), kComPort) != 0) throw Fatal("cannot link " + std::string(kComPort));
  }
  ~ComPort() { unlink(kComPort); }
  ComPort(const ComPort&) = delete;
  ComPort& operator=(const ComPort&) = delete;
};

// The node sources of one joystick, read from before the first report to
// the end.
class JoystickReader {
 public:
  explicit JoystickReader(const Joystick& joystick) : eventRegistration_(event), jsRegistration_(js) {
    event.fd = OpenNode(joystick.event);
    js.fd = OpenNode(joystick.js);
  }
  ~JoystickReader() {
    close(event.fd);
    close(js.fd);
  }
  JoystickReader(const JoystickReader&) = delete;
  JoystickReader& operator=(const JoystickReader&) = delete;

  Source event;
  Source js;

 private:
  Registration eventRegistration_;
  Registration jsRegistration_;
};

// One frame per report, each exactly the changes its report makes.
void CheckFrames(const JoystickReader& reader, const std::vector<JoystickState>& states, std::size_t reports) {
  const std::vector<Frame> frames = Frames(reader.event.data);
  ExpectEq(frames.size(), reports, "evdev frames");
  for (std::size_t i = 0; i < frames.size() && i < reports; ++i) {
    const Frame expected = ExpectedFrame(states[i], states[i + 1]);
    if (frames[i] != expected)
      Fail("frame " + std::to_string(i + 1) + ": " + Join(frames[i]) + ", want " + Join(expected));
  }
}

// The run stopped by ESC, with a second stickbridge turned away from the
// same joystick while the first feeds it.
void EscapeRun(const std::string& binary) {
  // Distinct values, each axis different from the report before, so that
  // every report yields a frame with all four axes: both extremes, -1, the
  // centre, and the button pressed at 780, kept through 0, 5, 779 and -779,
  // released at -780, kept released through 0, then pressed and released
  // once more.
  const std::vector<Report> reports = {{-1000, 1000, -1, 1, 0},           {0, 0, 0, 0, 780},
                                       {1000, -1000, 1, -1, 0},           {-1, 1, 1000, -1000, 5},
                                       {-500, -250, 250, 500, 779},       {1, -1, -1000, 1000, -779},
                                       {250, 500, -500, -250, -780},      {-250, -500, 500, 250, 0},
                                       {-1000, -1000, -1000, -1000, 780}, {1000, 1000, 1000, 1000, -780}};
  // A pause in the middle of the script, in which the second stickbridge
  // comes and goes while the first keeps polling.
  const std::size_t beforePause = 4;
  const std::size_t silentPolls = 150;

  const std::vector<JoystickState> states = StatesAfter(reports);

  ControllerSim sim;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (i == beforePause) {
      for (std::size_t silent = 0; silent < silentPolls; ++silent) sim.Then(ControllerSim::Silence());
    }
    Script(sim, reports[i]);
  }
  const ComPort com(sim);
  sim.StartBackground(false);

  Program first(binary);
  first.Answer("1", "1", "0");
  if (!WaitUntil([&] { return first.Shows("Acquired vJoy Interface number 1\n") || first.Exited(); }) ||
      !first.Shows("Acquired vJoy Interface number 1\n")) {
    throw Fatal("no joystick acquired; the terminal shows:\n    " + Visible(first.Transcript()));
  }
  const Joystick joystick = FindJoystick("stickbridge joystick 1", JsNode::kWanted);
  JoystickReader reader(joystick);
  // Opened before the 2000 ms settle is over, so no frame can be missed.
  Expect(!first.Shows("L vert:"), "a report was fed before the joystick's nodes were open");
  CheckDevice(reader.event.fd, reader.js.fd, "stickbridge joystick 1");

  const auto framesFed = [&](std::size_t count) { return Frames(reader.event.data).size() >= count; };
  if (!WaitUntil([&] { return framesFed(beforePause) || first.Exited(); }) || !framesFed(beforePause)) {
    throw Fatal("the first reports did not reach the joystick; the terminal shows:\n    " +
                Visible(first.Transcript()));
  }

  {
    Program second(binary);
    second.Answer("2", "1", "0");
    second.PressKeyAtPause();
    ExpectEq(second.WaitForExit(), 0, "exit code of the second stickbridge");
    ExpectText(second.Transcript(),
               Prompts("2", "1", "0") + DriverFoundLines() +
                   "vJoy Device 1 is already owned by another feeder\nCannot continue\n" + support::kNoJoystickQuit +
                   support::kClosingDown + support::kPause + "\n",
               "second stickbridge's transcript");
  }
  Expect(!first.Exited(), "the first stickbridge ended when the second came and went");
  ExpectEq<std::size_t>(InputDevicesNamed("stickbridge joystick 1").size(), 1, "joysticks named 1 after the second");
  Expect(Exists(joystick.sysfs), "the first's joystick went away when the second came and went");

  if (!WaitUntil([&] { return framesFed(reports.size()) || first.Exited(); })) {
    Fail("not all reports reached the joystick");
  }
  // Anything more would be a report fed twice or one made up.
  Pass(milliseconds(200));
  CheckFrames(reader, states, reports.size());
  CheckDeviceState(reader.event.fd, states.back(), "after the last report");
  const std::vector<std::string> expectedJs = ExpectedJsEvents(states);
  const std::vector<std::string> js = JsEvents(reader.js.data);
  ExpectEq(js.size(), expectedJs.size(), "js events");
  for (std::size_t i = 0; i < js.size() && i < expectedJs.size(); ++i) {
    if (js[i] != expectedJs[i]) Fail("js event " + std::to_string(i) + ": " + js[i] + ", want " + expectedJs[i]);
  }
  // A spot check of joydev's scaling, independent of the formula above.
  Expect(JoydevValue(0) == -32767 && JoydevValue(1000) == 0 && JoydevValue(2000) == 32767 && JoydevValue(999) == -33 &&
             JoydevValue(1001) == 32,
         "joydev scaling anchors");

  std::string logLines;
  for (std::size_t i = 1; i < states.size(); ++i) logLines += LogLine(states[i]);
  Expect(first.EndsWith(logLines), "the log lines so far");

  first.Type("\x1b");
  first.WaitForEnding(support::kPause, "after ESC");
  CheckJoystickGone(joystick, reader.event);
  first.PressKeyAtPause();
  ExpectEq(first.WaitForExit(), 0, "exit code after ESC");
  ExpectText(first.Transcript(), Prompts("1", "1", "0") + SetUpLines(1) + logLines + support::kEsc + kClosingLines,
             "transcript of the run stopped by ESC");
  CheckControllerFrames(sim, reports.size() * (1 + kSilentPollsBefore) + silentPolls);
}

// The run stopped by SIGTERM, on device 2 with logging off: the same
// close-down, without the ESC line, and the joystick still gets every report.
void TerminatedRun(const std::string& binary) {
  const std::vector<Report> reports = {{300, -300, 600, -600, 780}, {-700, 700, -900, 900, 0}};
  const std::vector<JoystickState> states = StatesAfter(reports);

  ControllerSim sim;
  for (const Report& report : reports) Script(sim, report);
  const ComPort com(sim);
  sim.StartBackground(false);

  Program program(binary);
  program.Answer("1", "2", "1");
  if (!WaitUntil([&] { return program.Shows("Acquired vJoy Interface number 2\n") || program.Exited(); }) ||
      !program.Shows("Acquired vJoy Interface number 2\n")) {
    throw Fatal("no joystick 2 acquired; the terminal shows:\n    " + Visible(program.Transcript()));
  }
  const Joystick joystick = FindJoystick("stickbridge joystick 2", JsNode::kWanted);
  JoystickReader reader(joystick);
  CheckDevice(reader.event.fd, reader.js.fd, "stickbridge joystick 2");
  if (!WaitUntil([&] { return Frames(reader.event.data).size() >= reports.size() || program.Exited(); })) {
    Fail("not all reports reached joystick 2");
  }
  Pass(milliseconds(200));
  CheckFrames(reader, states, reports.size());
  CheckDeviceState(reader.event.fd, states.back(), "after the last report on joystick 2");

  Expect(kill(program.Pid(), SIGTERM) == 0, "SIGTERM sent");
  program.WaitForEnding(support::kPause, "after SIGTERM");
  CheckJoystickGone(joystick, reader.event);
  program.PressKeyAtPause();
  ExpectEq(program.WaitForExit(), 0, "exit code after SIGTERM");
  ExpectText(program.Transcript(), Prompts("1", "2", "1") + SetUpLines(2) + kClosingLines,
             "transcript of the run stopped by SIGTERM");
  CheckControllerFrames(sim, reports.size() * (1 + kSilentPollsBefore));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = SetUpGuestProgram("guest-bridge", argc, argv);
  if (binary.empty()) return 2;
  RunScenario("ESC run", [&] { EscapeRun(binary); });
  RunScenario("SIGTERM run", [&] { TerminatedRun(binary); });
  return Summary();
}
