#include "feeder/joystick_feeder.h"

#include <string>

namespace stickbridge {

namespace {

constexpr std::int32_t kButtonOnValue = 780;
constexpr std::int32_t kButtonOffValue = -780;
constexpr unsigned kButton = 1;
// A driver's text is outside input: each is cut to this many bytes.
constexpr std::size_t kLongestText = 255;

// The text cut to at most kLongestText bytes, at a whole UTF-8 character.
std::string Fitted(std::string text) {
  if (text.size() <= kLongestText) return text;
  std::size_t length = kLongestText;
  while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  text.resize(length);
  return text;
}

}  // namespace

void JoystickFeeder::Attach(std::int32_t deviceId, bool disableLogging, bool fullRange) {
  loggingOn_ = !disableLogging;
  range_ = fullRange ? kFullAxisRange : kControllerAxisRange;
  fed_ = FedValues();
  deviceId_ = deviceId;
  buttonPressed_ = false;
  deviceAcquired_ = false;
  droppedLogLines_ = 0;
  fedReports_ = 0;

  Print(output_, "Creating vJoy connection\n");
  if (!driver_.Enabled()) {
    Print(output_, "vJoy driver not enabled: Failed Getting vJoy attributes.\n");
    PrintCause(output_, driver_.LastError());
    return;
  }
  PrintDriverIdentity();
  if (!DeviceUsable()) return;

  driver_.DeclareAxisRange(range_);
  if (!driver_.Acquire(deviceId_)) {
    Print(output_, "Failed to acquire vJoy Interface number %d\n", deviceId_);
    PrintCause(output_, driver_.LastError());
    return;
  }
  driver_.Reset(deviceId_);
  deviceAcquired_ = true;
  Print(output_, "Acquired vJoy Interface number %d\n", deviceId_);
}

void JoystickFeeder::PrintDriverIdentity() {
  const std::string vendor = Fitted(driver_.Vendor());
  const std::string product = Fitted(driver_.Product());
  const std::string version = Fitted(driver_.Version());
  Print(output_, "Driver found:\nVendor:%s, Product:%s, Ver:%s\n", vendor.c_str(), product.c_str(), version.c_str());
}

bool JoystickFeeder::DeviceUsable() {
  switch (driver_.QueryStatus(deviceId_)) {
    case JoystickDriver::kOwnedHere:
      Print(output_, "vJoy Device %d is already owned by this feeder\n", deviceId_);
      return true;
    case JoystickDriver::kFree:
      Print(output_, "vJoy Device %d is free\n", deviceId_);
      return true;
    case JoystickDriver::kOwnedElsewhere:
      Print(output_, "vJoy Device %d is already owned by another feeder\nCannot continue\n", deviceId_);
      // Set only when the device could not be had for a cause of the
      // driver's own rather than its being held.
      PrintCause(output_, driver_.LastError());
      return false;
    case JoystickDriver::kMissing:
      Print(output_, "vJoy Device %d is not installed or disabled\nCannot continue\n", deviceId_);
      return false;
    default:
      Print(output_, "vJoy Device %d general error\nCannot continue\n", deviceId_);
      return false;
  }
}

void JoystickFeeder::Feed(const ChannelValues& channels) {
  if (channels.switchValue == kButtonOnValue) buttonPressed_ = true;
  if (channels.switchValue == kButtonOffValue) buttonPressed_ = false;

  // The controller's sticks swing around 0, the joystick's axes around their
  // centre; the sum is written unclamped.
  ++fedReports_;
  fed_ = {channels.lHori + kAxisCentre, channels.lVert + kAxisCentre, channels.rHori + kAxisCentre,
          channels.rVert + kAxisCentre, buttonPressed_};
  // An output that cannot keep up loses the line rather than holding up
  // the joystick.
  if (loggingOn_ && !TryPrint(output_, "L vert: %-5d | L hori: %-5d | R vert: %-5d | R hori: %-5d | btn: %-d\n", fed_.y,
                              fed_.x, fed_.rx, fed_.z, buttonPressed_ ? 1 : 0)) {
    ++droppedLogLines_;
  }
  WriteDevice();
}

void JoystickFeeder::Centre() {
  buttonPressed_ = false;
  fed_ = FedValues();
  WriteDevice();
}

void JoystickFeeder::WriteDevice() {
  driver_.SetAxis(deviceId_, Axis::X, ToDevice(fed_.x));
  driver_.SetAxis(deviceId_, Axis::Y, ToDevice(fed_.y));
  driver_.SetAxis(deviceId_, Axis::Z, ToDevice(fed_.z));
  driver_.SetAxis(deviceId_, Axis::Rx, ToDevice(fed_.rx));
  // Written on every report, changed or not.
  driver_.SetButton(deviceId_, kButton, fed_.button);
}

// In the driver's whole range the ends of the controller's range are the
// ends of the axis, so a value beyond them is held at the end; the
// controller's centre falls on the axis's, rounding down.
std::int32_t JoystickFeeder::ToDevice(std::int32_t axisValue) const {
  if (range_.maximum == kAxisMaximum && range_.minimum == kAxisMinimum) return axisValue;
  const std::int64_t held = axisValue < kAxisMinimum   ? kAxisMinimum
                            : axisValue > kAxisMaximum ? kAxisMaximum
                                                       : axisValue;
  const std::int64_t span = std::int64_t{range_.maximum} - range_.minimum;
  return static_cast<std::int32_t>(range_.minimum + (held - kAxisMinimum) * span / (kAxisMaximum - kAxisMinimum));
}

// The device is relinquished and the line printed even when it was never
// acquired: the driver takes that as a no-op, and every run ends with the
// same line whatever stopped it.
void JoystickFeeder::Release() {
  driver_.Relinquish(deviceId_);
  Print(output_, "Disconnected from joystick\n");
}

}  // namespace stickbridge
