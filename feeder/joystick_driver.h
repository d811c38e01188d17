#pragma once

#include <cstdint>
#include <string>

#include "base/system_error.h"

namespace stickbridge {

// The joystick's axes, numbered by their HID Generic Desktop usages, as a
// virtual joystick driver names them.
enum class Axis : unsigned { X = 0x30, Y = 0x31, Z = 0x32, Rx = 0x33 };
constexpr std::size_t kAxisCount = 4;
// The range every axis is written in; a centred stick reads kAxisCentre.
constexpr std::int32_t kAxisMinimum = 0;
constexpr std::int32_t kAxisMaximum = 2000;
constexpr std::int32_t kAxisCentre = 1000;

// The devices a virtual joystick driver offers, by number: vJoy's sixteen,
// and as many on Linux.
constexpr std::int32_t kLowestDeviceId = 1;
constexpr std::int32_t kHighestDeviceId = 16;

// The values a device's axes run over, and the value of a centred stick.
struct AxisRange {
  std::int32_t minimum;
  std::int32_t maximum;
  std::int32_t centre;
};
// The range the feeder writes in unless asked for the driver's whole one:
// the controller's values moved to sit around kAxisCentre.
constexpr AxisRange kControllerAxisRange = {kAxisMinimum, kAxisMaximum, kAxisCentre};
// A vJoy axis's whole range, which games that do not apply the system's
// calibration see as full deflection; a uinput axis is declared over it too.
constexpr AxisRange kFullAxisRange = {1, 32768, 16384};

// A virtual joystick driver's operations, as the feeder uses them. Each
// platform translates them to its own: the virtual joystick driver's
// interface library on Windows, a uinput device on Linux; tests record
// them. Texts are UTF-8.
class JoystickDriver {
 public:
  // What QueryStatus tells of a device. A driver may answer any other
  // number, which is an error of its own and is passed on as it came.
  enum DeviceStatus : int { kOwnedHere = 0, kFree = 1, kOwnedElsewhere = 2, kMissing = 3 };

  virtual ~JoystickDriver() = default;

  // Returns true when the driver is installed and can be used.
  virtual bool Enabled() = 0;
  // Return the driver's maker, its product name and its version; any may
  // be empty.
  virtual std::string Vendor() = 0;
  virtual std::string Product() = 0;
  virtual std::string Version() = 0;
  // Returns who holds the device now, or the driver's own number for an
  // error.
  virtual DeviceStatus QueryStatus(int deviceId) = 0;
  // The range the device's axes are written in, given before Acquire. A
  // driver whose range is set by its own configuration (vJoy's) ignores it.
  virtual void DeclareAxisRange(const AxisRange& /*range*/) {}
  // Returns true when the device is now held by this program.
  virtual bool Acquire(int deviceId) = 0;
  // Centres every axis and lets go of every button. Returns nothing: a
  // device just acquired that cannot be reset is written by the first
  // report all the same.
  virtual void Reset(int deviceId) = 0;
  // Write one axis and the button of the held device. Return true when the
  // driver took the value, false when the write failed.
  virtual bool SetAxis(int deviceId, Axis axis, std::int32_t value) = 0;
  virtual bool SetButton(int deviceId, unsigned button, bool pressed) = 0;
  // Lets go of the device; nothing for one that is not held. Returns
  // nothing: the device is given up either way.
  virtual void Relinquish(int deviceId) = 0;

  // Why the last Enabled, QueryStatus, Acquire, SetAxis or SetButton that
  // failed did; not set when the driver cannot tell, or for a device that
  // another program holds.
  virtual const SystemError& LastError() const = 0;
};

}  // namespace stickbridge
