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

// What the feeder last wrote to the device: the axes in the controller's
// range (its values around kAxisCentre, before any scaling to the driver's
// whole range) and button 1.
struct FedValues {
  std::int32_t x = kAxisCentre;
  std::int32_t y = kAxisCentre;
  std::int32_t z = kAxisCentre;
  std::int32_t rx = kAxisCentre;
  bool button = false;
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

  // With fullRange the axes are written over kFullAxisRange, each scaled
  // from the controller's range, instead of in it as they come.
  void Attach(std::int32_t deviceId, bool disableLogging, bool fullRange = false);
  bool IsAttached() const { return deviceAcquired_; }
  void Feed(const ChannelValues& channels);
  // Puts the sticks at the centre and lets go of button 1, as if the
  // controller had been left alone; the button's latch starts released
  // again. No log line.
  void Centre();
  const FedValues& LastFed() const { return fed_; }
  // How many log lines the output could not take at once and so dropped,
  // since Attach.
  unsigned long DroppedLogLines() const { return droppedLogLines_; }
  // How many reports Feed has written since Attach.
  unsigned long FedReports() const { return fedReports_; }

 private:
  void PrintDriverIdentity();
  bool DeviceUsable();
  void WriteDevice();
  std::int32_t ToDevice(std::int32_t axisValue) const;
  void Release();

  JoystickDriver& driver_;
  TextOutput& output_;
  bool buttonPressed_ = false;
  bool deviceAcquired_ = false;
  std::int32_t deviceId_ = 0;
  bool loggingOn_ = true;
  AxisRange range_ = kControllerAxisRange;
  FedValues fed_;
  unsigned long droppedLogLines_ = 0;
  unsigned long fedReports_ = 0;
};

}  // namespace stickbridge
