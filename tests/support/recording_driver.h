#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "feeder/joystick_driver.h"

namespace stickbridge::testing {

// What the feeder prints on finding a driver with the default answers below.
inline constexpr char kDriverFound[] =
    "Creating vJoy connection\n"
    "Driver found:\nVendor:Shaul Eizikovich, Product:vJoy - Virtual Joystick, Ver:2.1.9\n";

// A joystick driver that answers as the test says and writes down every
// call with its arguments, in the driver's own words.
class RecordingDriver : public JoystickDriver {
 public:
  // Answers, set by the test.
  bool enabled = true;
  const wchar_t* manufacturer = L"Shaul Eizikovich";
  const wchar_t* product = L"vJoy - Virtual Joystick";
  const wchar_t* serialNumber = L"2.1.9";
  int status = kFree;
  bool acquires = true;

  std::vector<std::string> calls;

  bool vJoyEnabled() override { return Record("vJoyEnabled()"), enabled; }
  const wchar_t* GetvJoyManufacturerString() override { return Record("GetvJoyManufacturerString()"), manufacturer; }
  const wchar_t* GetvJoyProductString() override { return Record("GetvJoyProductString()"), product; }
  const wchar_t* GetvJoySerialNumberString() override { return Record("GetvJoySerialNumberString()"), serialNumber; }
  int GetVJDStatus(int deviceId) override { return Record("GetVJDStatus(%d)", deviceId), status; }
  bool AcquireVJD(int deviceId) override { return Record("AcquireVJD(%d)", deviceId), acquires; }
  void ResetVJD(int deviceId) override { Record("ResetVJD(%d)", deviceId); }
  void SetAxis(long value, int deviceId, unsigned usage) override {
    Record("SetAxis(%ld, %d, 0x%X)", value, deviceId, usage);
  }
  void SetBtn(bool pressed, int deviceId, unsigned char button) override {
    Record("SetBtn(%d, %d, %d)", pressed ? 1 : 0, deviceId, button);
  }
  void RelinquishVJD(int deviceId) override { Record("RelinquishVJD(%d)", deviceId); }

  // The calls one Feed makes, for comparing against.
  static std::vector<std::string> FeedCalls(long x, long y, long z, long rx, int button, int deviceId = 1) {
    RecordingDriver expected;
    expected.SetAxis(x, deviceId, 0x30);
    expected.SetAxis(y, deviceId, 0x31);
    expected.SetAxis(z, deviceId, 0x32);
    expected.SetAxis(rx, deviceId, 0x33);
    expected.SetBtn(button != 0, deviceId, 1);
    return expected.calls;
  }

 private:
  template <typename... Arguments>
  void Record(const char* format, Arguments... arguments) {
    char text[128];
    std::snprintf(text, sizeof text, format, arguments...);
    calls.emplace_back(text);
  }
  void Record(const char* text) { calls.emplace_back(text); }
};

}  // namespace stickbridge::testing
