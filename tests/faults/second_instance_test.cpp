// A second stickbridge started on the port the first is using: it must be
// refused with "ERROR!!!" before it touches the line, and the first must not
// notice. Both run in this process, on separate LinuxSerialPorts over the
// same device folder, just as two processes would open the same device. The
// binary cannot be used for this on a machine without /dev/uinput: it stops
// at the missing joystick driver before it opens any port.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "serial/serial_link.h"
#include "tests/support/bridge_run_fixture.h"
#include "tests/support/expected_text.h"

namespace stickbridge::testing {
namespace {

TEST_F(BridgeRun, SecondBridgeOnTheSamePortIsRefusedAndTheFirstGoesOn) {
  std::vector<Report> reports;
  for (int i = 1; i <= 6; ++i) {
    const auto value = static_cast<std::int16_t>(10 * i);
    controller.Then(ControllerSim::Send(ControllerSim::Reply(value, 0, 0, 0, i == 3 ? 780 : 0)));
    reports.push_back({1000 + 10L * i, 1000, 1000, 1000, i >= 3 ? 1 : 0});
  }
  constexpr std::size_t kPasses = 7;
  console.escOnKeyTest = static_cast<int>(kPasses);

  ScriptedConsole linkConsole;
  bool linkWasUp = true;
  ScriptedConsole secondConsole;
  RecordingDriver secondDriver;
  port.answerInWait = false;
  console.onSleep = [&](int) {
    // Each attempt comes while an answer of the controller waits, unread, in
    // the first bridge's input queue: it must still reach the first whole.
    controller.Step();
    if (console.sleeps.size() == 3) {
      LinuxSerialPort secondPort(folder.Path());
      SerialLink secondLink(secondPort, linkConsole);
      secondLink.Open("COM1");
      linkWasUp = secondLink.IsUp();
    }
    if (console.sleeps.size() == 5) {
      // A second whole run. It asks for joystick 2: on joystick 1 it would
      // have been turned away by the driver before it ever tried the port.
      LinuxSerialPort secondPort(folder.Path());
      RunBridge(RunSettings{"COM1", 2, false}, BridgePlatform{secondConsole, secondPort, secondDriver});
    }
  };

  Run();

  EXPECT_EQ(linkConsole.transcript, std::string(kCreatingSerial) + "ERROR!!!");
  EXPECT_FALSE(linkWasUp);
  EXPECT_EQ(secondConsole.transcript,
            kDriverFound + DeviceAcquired(2) + "\n" + kCreatingSerial + "ERROR!!!" + kNoPortQuit);
  std::vector<std::string> secondCalls = AttachCalls(2);
  secondCalls.push_back("RelinquishVJD(2)");
  EXPECT_EQ(secondDriver.calls, secondCalls);
  EXPECT_EQ(secondConsole.sleeps, std::vector<int>{});

  // The first run: every reply fed, every poll on the wire and nothing else.
  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + LogOf(reports) + kEsc + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls(reports));
  ExpectPassSleeps(console.sleeps, kPasses);
  ExpectWire(kPasses);
}

}  // namespace
}  // namespace stickbridge::testing
