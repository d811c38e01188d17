// The live view of a whole run as a terminal gets it: the bridge on the real
// serial layer with a simulated controller, the clock at its seam, and the
// console's real line output writing to a pty in the kernel's default mode,
// whose far side the test reads byte for byte.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/bridge_run.h"
#include "bridge/linux/line_output.h"
#include "bridge/run_view.h"
#include "tests/support/bridge_run_fixture.h"

namespace stickbridge::testing {
namespace {

const std::string kWipe = "\r" + std::string(79, ' ') + "\r";

// A scripted console whose lines go to a terminal through the console's own
// line output. Its transcript keeps the lines that must go out, for the
// script to follow, and leaves out the view's.
class TerminalConsole : public BracketedConsole {
 public:
  TerminalConsole(const RecordingDriver& driver, int terminalFd) : BracketedConsole(driver), output_(terminalFd) {}
  void Write(const char* text, std::size_t length) override {
    transcript.append(text, length);
    output_.Write(text, length);
  }
  bool TryWrite(const char* text, std::size_t length) override {
    ++tryWrites;
    return output_.TryWrite(text, length);
  }
  void BeginRun() override {
    output_.StartQueueing();
    BracketedConsole::BeginRun();
  }
  void EndRun() override {
    BracketedConsole::EndRun();
    output_.DrainFor(1000);
  }

 private:
  LineOutput output_;
};

// What the terminal shows for text written to it: its default mode ends
// each line with a carriage return and a line feed.
std::string OnTerminal(const std::string& text) {
  std::string shown;
  for (const char c : text) shown += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return shown;
}

// One drawing of the view: back to the line's start, the line, blanks to
// the width.
std::string Frame(const std::string& line) { return "\r" + line + std::string(79 - line.size(), ' '); }
std::string Frames(int count, const std::string& line) {
  std::string frames;
  for (int i = 0; i < count; ++i) frames += Frame(line);
  return frames;
}

class LiveViewRun : public ::testing::Test {
 protected:
  // The controller answers in the console's sleeps: each reply lands once
  // its pass has given up, and is fed at the start of the next.
  LiveViewRun() {
    console.onSleep = [this](int) { OnSleep(); };
    port.answerInWait = false;
  }

  bool Waiting() const {
    return EndsWith(console.transcript, kLostCom1) || EndsWith(console.transcript, kWaitingForCom1);
  }
  void OnSleep() {
    screen += ToText(terminal.ReadAvailable());
    if (!Waiting()) {
      controller.Step();
      return;
    }
    if (++waitingSleeps == plugInAfter) folder.Link("ttyACM0", controller.SlavePath());
  }
  static std::string ToText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

  // A run on COM1 with the view in place, as --view on a terminal has it,
  // until it is stopped; what it drew is added to the screen.
  void RunInPlace(RunSettings settings) {
    settings.portName = "COM1";
    settings.view = RunSettings::LiveView::kInPlace;
    RunView view(console, settings.view);
    EXPECT_EQ(RunBridge(settings, BridgePlatform{console, port, driver}, {&view}), RunOutcome::kStopped);
    screen += ToText(terminal.ReadAvailable());
  }

  ControllerSim controller;
  DeviceFolder folder;
  RecordingDriver driver;
  Pty terminal;
  TerminalConsole console{driver, terminal.SlaveFd()};
  SteppedPort port{folder.Path(), "/nonexistent-sys", controller, console};
  std::size_t plugInAfter = 0;
  std::size_t waitingSleeps = 0;
  std::string screen;  // what the terminal got
};

// A port missing at the start, then found; twenty replies with one bad
// one among them; then the controller unplugged and the run ended by ESC
// while the port is waited for.
TEST_F(LiveViewRun, ATerminalGetsOneLineRedrawnInPlaceEveryTenPasses) {
  const Bytes reply = ControllerSim::Reply(-1000, -1, 0, 1000, 780);
  for (int i = 1; i <= 20; ++i) controller.Then(ControllerSim::Send(i == 13 ? Bytes(40, 0x55) : reply));
  controller.Then(ControllerSim::HangUp());
  plugInAfter = 25;
  // The wait's 50 passes up to its first try; 23 polls, the last two on the
  // failing line, the link lost on the 24th; 20 passes of the wait.
  console.escOnKeyTest = 50 + 23 + 20;
  RunInPlace(WaitingForThePort());

  const std::string centre = "X[  1000  ] Y[  1000  ] Z[  1000  ] Rx[  1000  ] B1 0";
  const std::string fed = "X[##   0  ] Y[   999  ] Z[  1000  ] Rx[  2000##] B1 1";
  const std::string expected =
      OnTerminal(kAttached +
                 "\nCreating serial connection\nERROR: Handle was not attached. Reason: COM1 not available.\n" +
                 kWaitingForCom1) +
      Frames(5, "wait   0/0   " + centre + " drop 0") + kWipe + OnTerminal(std::string(kSerialConnected) + kStarted) +
      Frame("run    0/0   " + fed + " drop 0") + Frame("run    0/0   " + fed + " drop 1") + kWipe +
      OnTerminal(kLostCom1) + Frames(2, "lost   0/0   " + fed + " drop 1") + kWipe +
      OnTerminal(std::string(kEsc) + kJoystickDisconnected);
  EXPECT_EQ(screen, expected);
  EXPECT_EQ(console.tryWrites, 9) << "one drawing in ten passes";
}

// A stop signal while the view's line is on the screen: the run's last
// lines, the port closed and the joystick let go, go through the view and
// take its line off first, all before the console leaves its run mode.
TEST_F(LiveViewRun, AStopTakesTheLineOffTheScreenBeforeTheRunEnds) {
  folder.Link("ttyACM0", controller.SlavePath());
  const Bytes reply = ControllerSim::Reply(-1000, -1, 0, 1000, 780);
  for (int i = 1; i <= 20; ++i) controller.Then(ControllerSim::Send(reply));
  console.stopAfterSleeps = 1 + 15;  // the settling time, then 15 passes
  RunInPlace({});

  const std::string fed = "X[##   0  ] Y[   999  ] Z[  1000  ] Rx[  2000##] B1 1";
  EXPECT_TRUE(EndsWith(screen, Frame("run    0/0   " + fed + " drop 0") + kWipe + OnTerminal(kTeardown))) << screen;
  EXPECT_TRUE(EndsWith(console.transcript, kWipe + kTeardown));
  EXPECT_EQ(console.endAt.first, console.transcript.size());
  EXPECT_EQ(console.tryWrites, 1) << "one drawing in ten passes";
}

}  // namespace
}  // namespace stickbridge::testing
