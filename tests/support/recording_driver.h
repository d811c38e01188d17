#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "feeder/joystick_driver.h"

namespace stickbridge::testing {

// What the feeder prints on finding a driver with the default answers below.
inline constexpr char kDriverFound[] =
    "Creating vJoy connection\n"
    "Driver found:\nVendor:Shaul Eizikovich, Product:vJoy - Virtual Joystick, Ver:2.1.9\n";

// A joystick driver that answers as the test says and writes down every
// call with its arguments, logged under the names of vJoy's library, which
// the Windows tests' stand-in library logs too.
class RecordingDriver : public JoystickDriver {
 public:
  // Answers, set by the test.
  bool enabled = true;
  std::string manufacturer = "Shaul Eizikovich";
  std::string product = "vJoy - Virtual Joystick";
  std::string serialNumber = "2.1.9";
  int status = kFree;  // any number, as a driver may answer one of its own
  bool acquires = true;
  // Whether the nth write (SetAxis or SetButton, 1 = the first) is taken;
  // unset, every one is.
  std::function<bool(int)> takesWrite;
  SystemError error;  // the cause it gives for a failure
  // Told of every call as it is written down, for a test that notes when.
  std::function<void(const std::string&)> onCall;

  std::vector<std::string> calls;

  bool Enabled() override { return Record("vJoyEnabled()"), enabled; }
  std::string Vendor() override { return Record("GetvJoyManufacturerString()"), manufacturer; }
  std::string Product() override { return Record("GetvJoyProductString()"), product; }
  std::string Version() override { return Record("GetvJoySerialNumberString()"), serialNumber; }
  DeviceStatus QueryStatus(int deviceId) override {
    return Record("GetVJDStatus(%d)", deviceId), static_cast<DeviceStatus>(status);
  }
  bool Acquire(int deviceId) override { return Record("AcquireVJD(%d)", deviceId), acquires; }
  void Reset(int deviceId) override { Record("ResetVJD(%d)", deviceId); }
  bool SetAxis(int deviceId, Axis axis, std::int32_t value) override {
    Record("SetAxis(%ld, %d, 0x%X)", static_cast<long>(value), deviceId, static_cast<unsigned>(axis));
    return TakesWrite();
  }
  bool SetButton(int deviceId, unsigned button, bool pressed) override {
    Record("SetBtn(%d, %d, %u)", pressed ? 1 : 0, deviceId, button);
    return TakesWrite();
  }
  void Relinquish(int deviceId) override { Record("RelinquishVJD(%d)", deviceId); }
  const SystemError& LastError() const override { return error; }

  // The calls one Feed makes, for comparing against.
  static std::vector<std::string> FeedCalls(long x, long y, long z, long rx, int button, int deviceId = 1) {
    RecordingDriver expected;
    expected.SetAxis(deviceId, Axis::X, static_cast<std::int32_t>(x));
    expected.SetAxis(deviceId, Axis::Y, static_cast<std::int32_t>(y));
    expected.SetAxis(deviceId, Axis::Z, static_cast<std::int32_t>(z));
    expected.SetAxis(deviceId, Axis::Rx, static_cast<std::int32_t>(rx));
    expected.SetButton(deviceId, 1, button != 0);
    return expected.calls;
  }

 private:
  bool TakesWrite() { return !takesWrite || takesWrite(++writes_); }
  template <typename... Arguments>
  void Record(const char* format, Arguments... arguments) {
    char text[128];
    std::snprintf(text, sizeof text, format, arguments...);
    Record(static_cast<const char*>(text));
  }
  void Record(const char* text) {
    calls.emplace_back(text);
    if (onCall) onCall(calls.back());
  }

  int writes_ = 0;
};

}  // namespace stickbridge::testing
