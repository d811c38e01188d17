#pragma once

#include <memory>

namespace stickbridge {

// The virtual joystick driver's operations, named as the driver names them.
// On Windows they are the functions of vJoy's interface library; on Linux a
// uinput device stands behind them; tests record them.
class JoystickDriver {
 public:
  // GetVJDStatus answers.
  enum DeviceStatus { kOwnedHere = 0, kFree = 1, kOwnedElsewhere = 2, kMissing = 3 };

  virtual ~JoystickDriver() = default;

  virtual bool vJoyEnabled() = 0;
  // Wide-character texts naming the driver; any may be null.
  virtual const wchar_t* GetvJoyManufacturerString() = 0;
  virtual const wchar_t* GetvJoyProductString() = 0;
  virtual const wchar_t* GetvJoySerialNumberString() = 0;
  virtual int GetVJDStatus(int deviceId) = 0;
  virtual bool AcquireVJD(int deviceId) = 0;
  virtual void ResetVJD(int deviceId) = 0;
  // usage is the HID Generic Desktop usage of the axis (0x30 X ... 0x33 Rx).
  virtual void SetAxis(long value, int deviceId, unsigned usage) = 0;
  virtual void SetBtn(bool pressed, int deviceId, unsigned char button) = 0;
  virtual void RelinquishVJD(int deviceId) = 0;
};

// The joystick driver of the platform the program was built for.
std::unique_ptr<JoystickDriver> MakeSystemJoystickDriver();

}  // namespace stickbridge
