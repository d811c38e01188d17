#pragma once

#include <cstdint>

#include "bridge/console.h"
#include "feeder/joystick_driver.h"

namespace stickbridge {

// One device of the virtual joystick driver, held for the length of a run:
// four axes and button 1, fed from the controller's channels. It is
// released at the end of its owner's scope.
class JoystickFeeder {
 public:
  // HID Generic Desktop usages of the axes we write.
  static constexpr unsigned kUsageX = 0x30;
  static constexpr unsigned kUsageY = 0x31;
  static constexpr unsigned kUsageZ = 0x32;
  static constexpr unsigned kUsageRx = 0x33;

  JoystickFeeder(JoystickDriver& driver, Console& console) : driver_(driver), console_(console) {}
  ~JoystickFeeder() { Release(); }
  JoystickFeeder(const JoystickFeeder&) = delete;
  JoystickFeeder& operator=(const JoystickFeeder&) = delete;

  void Attach(std::int32_t deviceId, bool disableLogging);
  bool IsAttached() const { return deviceAcquired; }
  void Feed(std::int32_t lHori, std::int32_t lVert, std::int32_t rHori, std::int32_t rVert, std::int32_t switchValue);

 private:
  void PrintDriverIdentity();
  bool DeviceUsable();
  void Release();

  JoystickDriver& driver_;
  Console& console_;
  bool buttonPressed = false;
  bool deviceAcquired = false;
  std::int32_t deviceId = 0;
  bool loggingOn = true;
};

}  // namespace stickbridge
