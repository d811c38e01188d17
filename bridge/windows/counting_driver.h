#pragma once

#include "bridge/windows/run_status.h"
#include "feeder/joystick_driver.h"

namespace stickbridge {

// The joystick driver as the background run uses it: every call goes to
// the driver as it is, and each report written (a report ends with its
// button) is counted for the icon's replies a second.
class CountingDriver : public JoystickDriver {
 public:
  CountingDriver(JoystickDriver& driver, RunStatus& status) : driver_(driver), status_(status) {}

  bool Enabled() override { return driver_.Enabled(); }
  std::string Vendor() override { return driver_.Vendor(); }
  std::string Product() override { return driver_.Product(); }
  std::string Version() override { return driver_.Version(); }
  DeviceStatus QueryStatus(int deviceId) override { return driver_.QueryStatus(deviceId); }
  void DeclareAxisRange(const AxisRange& range) override { driver_.DeclareAxisRange(range); }
  bool Acquire(int deviceId) override { return driver_.Acquire(deviceId); }
  void Reset(int deviceId) override { driver_.Reset(deviceId); }
  bool SetAxis(int deviceId, Axis axis, std::int32_t value) override { return driver_.SetAxis(deviceId, axis, value); }
  bool SetButton(int deviceId, unsigned button, bool pressed) override {
    status_.Fed();
    return driver_.SetButton(deviceId, button, pressed);
  }
  void Relinquish(int deviceId) override { driver_.Relinquish(deviceId); }
  const SystemError& LastError() const override { return driver_.LastError(); }

 private:
  JoystickDriver& driver_;
  RunStatus& status_;
};

}  // namespace stickbridge
