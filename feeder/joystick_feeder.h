#pragma once

#include <cstdint>

#include "base/text_output.h"
#include "feeder/joystick_driver.h"

namespace stickbridge {

// The five channels of one controller report, as the controller sends them:
// the two sticks' positions around 0, and the switch channel.
struct ChannelValues {
  std::int32_t lHori;
  std::int32_t lVert;
  std::int32_t rHori;
  std::int32_t rVert;
  std::int32_t switchValue;
};

// One device of the virtual joystick driver, held for the length of a run:
// four axes and button 1, fed from the controller's channels. It is
// released at the end of its owner's scope.
class JoystickFeeder {
 public:
  JoystickFeeder(JoystickDriver& driver, TextOutput& output) : driver_(driver), output_(output) {}
  ~JoystickFeeder() { Release(); }
  JoystickFeeder(const JoystickFeeder&) = delete;
  JoystickFeeder& operator=(const JoystickFeeder&) = delete;

  void Attach(std::int32_t deviceId, bool disableLogging);
  bool IsAttached() const { return deviceAcquired_; }
  void Feed(const ChannelValues& channels);
  // How many log lines the output could not take at once and so dropped,
  // since Attach.
  unsigned long DroppedLogLines() const { return droppedLogLines_; }

 private:
  void PrintDriverIdentity();
  bool DeviceUsable();
  void Release();

  JoystickDriver& driver_;
  TextOutput& output_;
  bool buttonPressed_ = false;
  bool deviceAcquired_ = false;
  std::int32_t deviceId_ = 0;
  bool loggingOn_ = true;
  unsigned long droppedLogLines_ = 0;
};

}  // namespace stickbridge
