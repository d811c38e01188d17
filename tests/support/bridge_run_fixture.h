#pragma once

// What the whole-run tests share: the driver calls and wire bytes a run
// should produce, and an in-process run of the bridge on the real serial
// layer with a simulated controller on a pty.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge_run.h"
#include "serial/linux/serial_port.h"
#include "serial/serial_link.h"
#include "tests/support/bytes.h"
#include "tests/support/controller_sim.h"
#include "tests/support/expected_text.h"
#include "tests/support/pty.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_console.h"
#include "tests/support/stepped_port.h"

namespace stickbridge::testing {

inline const std::string kAttached = std::string(kDriverFound) + DeviceAcquired(1);

// The five channels of one reply, as the controller put them on the wire.
struct Channels {
  std::int16_t lHori, lVert, rHori, rVert, switchValue;
};

inline std::vector<std::string> AttachCalls(int id = 1) {
  const std::string device = std::to_string(id);
  return {"vJoyEnabled()",
          "GetvJoyManufacturerString()",
          "GetvJoyProductString()",
          "GetvJoySerialNumberString()",
          "GetVJDStatus(" + device + ")",
          "AcquireVJD(" + device + ")",
          "ResetVJD(" + device + ")"};
}

// The calls of a run that attached, fed these reports and ended.
inline std::vector<std::string> RunCalls(const std::vector<Report>& reports, int id = 1) {
  std::vector<std::string> calls = AttachCalls(id);
  for (const Report& report : reports) {
    for (std::string& call : RecordingDriver::FeedCalls(report.x, report.y, report.z, report.rx, report.button, id)) {
      calls.push_back(std::move(call));
    }
  }
  calls.push_back("RelinquishVJD(" + std::to_string(id) + ")");
  return calls;
}

// One StartFrame, then one PollFrame per pass.
inline Bytes Wire(std::size_t polls) {
  Bytes wire = ControllerSim::kStartFrame;
  for (std::size_t i = 0; i < polls; ++i) {
    wire.insert(wire.end(), ControllerSim::kPollFrame.begin(), ControllerSim::kPollFrame.end());
  }
  return wire;
}

// The settling sleep, then one sleep of 10 ms per pass.
inline std::vector<int> Sleeps(std::size_t passes) {
  std::vector<int> sleeps{2000};
  sleeps.insert(sleeps.end(), passes, 10);
  return sleeps;
}

// Settings that wait for a port missing at the start, or not.
inline RunSettings WaitingForThePort(bool wait = true) {
  RunSettings settings;
  settings.waitForPort = wait;
  return settings;
}

// One sleep for the settling time, then one end of a pass for each pass:
// the rest of its 10 ms, none when its waits took them all.
inline void ExpectPassSleeps(const std::vector<int>& sleeps, std::size_t passes) {
  ASSERT_EQ(sleeps.size(), passes + 1);
  EXPECT_EQ(sleeps.front(), 2000);
  for (std::size_t i = 1; i < sleeps.size(); ++i) EXPECT_LE(sleeps[i], 10) << "pass " << i;
}

// Notes where the run's bracket falls in the output and the driver calls,
// so a test can tell that the whole run lies inside it.
class BracketedConsole : public ScriptedConsole {
 public:
  explicit BracketedConsole(const RecordingDriver& driver) : driver_(driver) {}
  void BeginRun() override {
    beginAt = {transcript.size(), driver_.calls.size()};
    ScriptedConsole::BeginRun();
  }
  void EndRun() override {
    endAt = {transcript.size(), driver_.calls.size()};
    ScriptedConsole::EndRun();
  }
  std::pair<std::size_t, std::size_t> beginAt{99, 99}, endAt{0, 0};

  // Where the key watch began and ended: output, driver calls and sleeps so far.
  struct Mark {
    std::size_t output, calls, sleeps;
    bool operator==(const Mark& other) const {
      return output == other.output && calls == other.calls && sleeps == other.sleeps;
    }
  };
  void BeginKeyWatch() override { keyWatchBeganAt.push_back({transcript.size(), driver_.calls.size(), sleeps.size()}); }
  void EndKeyWatch() override { keyWatchEndedAt.push_back({transcript.size(), driver_.calls.size(), sleeps.size()}); }
  std::vector<Mark> keyWatchBeganAt, keyWatchEndedAt;

 private:
  const RecordingDriver& driver_;
};

// Another program with COM1 of a device folder open, as a second
// stickbridge has it: the real serial layer on a link of its own, from Take
// to Release.
class OtherHolder {
 public:
  explicit OtherHolder(const std::string& folder) : port_(folder) {}

  // Whether COM1 opened, so that a test can assert it did.
  bool Take() {
    link_ = std::make_unique<SerialLink>(port_, console_);
    link_->Open("COM1");
    return link_->IsUp();
  }
  void Release() { link_.reset(); }

 private:
  ScriptedConsole console_;
  LinuxSerialPort port_;
  std::unique_ptr<SerialLink> link_;
};

// A run of the bridge in this process: the real LinuxSerialPort on COM1,
// which the device folder maps to the simulator's pty, a recording driver,
// and a scripted console; the simulator answers each poll while the bridge
// waits for its reply (see SteppedPort).
//
// The controller's pty stands for a USB adapter with a serial number, so
// that a reconnect knows it again under any name it comes back with.
class BridgeRun : public ::testing::Test {
 protected:
  static constexpr char kAdapterIds[] = "1209:5342";
  static constexpr char kAdapterSerial[] = "42";

  BridgeRun() {
    folder.Link("ttyACM0", controller.SlavePath());
    sysfs.Plug(controller.SlavePath(), kAdapterIds, kAdapterSerial);
  }

  // What standard error says of the device a lost COM1 waits for.
  const std::string kAwaitedAdapter = std::string("stickbridge: waiting for the device COM1 was: USB ") + kAdapterIds +
                                      " serial \"" + kAdapterSerial + "\", interface 1.0\n";

  // What standard error says first of a port lost to a hang-up: the call
  // that found the line hung up, on the device the port had open, and the
  // error the line gives from then on.
  std::string LossCause(const std::string& call) const {
    return "stickbridge: " + call + " " + folder.Entry("ttyACM0") + ": Input/output error\n";
  }

  // The same adapter plugged in again: a new line, the same USB device.
  void ReplugController() {
    controller.PlugInAgain();
    sysfs.Plug(controller.SlavePath(), kAdapterIds, adapterSerial);
  }

  // The port, the device and logging are the given ones, the rest the
  // settings'.
  RunOutcome Run(const char* portName = "COM1", int deviceId = 1, bool disableLogging = false,
                 RunSettings settings = {}) {
    settings.portName = portName;
    settings.deviceId = deviceId;
    settings.disableLogging = disableLogging;
    const RunOutcome outcome = RunBridge(settings, BridgePlatform{console, port, driver});
    EXPECT_EQ(console.events, (std::vector<std::string>{"BeginRun", "EndRun"}));
    EXPECT_EQ(console.beginAt, std::make_pair(std::size_t{0}, std::size_t{0}));
    EXPECT_EQ(console.endAt, std::make_pair(console.transcript.size(), driver.calls.size()));
    return outcome;
  }

  // Checks that the controller got exactly one StartFrame and this many
  // PollFrames, and nothing it did not expect.
  void ExpectWire(std::size_t polls) {
    controller.Drain(std::chrono::milliseconds(20));
    EXPECT_EQ(controller.Received(), Wire(polls));
    EXPECT_EQ(controller.Violations(), std::vector<std::string>{});
  }

  ControllerSim controller;
  DeviceFolder folder;
  UsbSysfs sysfs;
  std::string adapterSerial = kAdapterSerial;  // the controller's, when plugged in again
  RecordingDriver driver;
  BracketedConsole console{driver};
  SteppedPort port{folder.Path(), sysfs.Path(), controller, console};
};

}  // namespace stickbridge::testing
