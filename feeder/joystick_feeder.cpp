#include "feeder/joystick_feeder.h"

#include <cstddef>

namespace stickbridge {

namespace {

constexpr std::int32_t kButtonOnValue = 780;
constexpr std::int32_t kButtonOffValue = -780;
constexpr std::int32_t kAxisOffset = 1000;

// Puts a driver's wide text into UTF-8. A missing text is empty; a text too
// long for the buffer is cut at a whole character.
void NarrowText(const wchar_t* wide, char* narrow, std::size_t capacity) {
  std::size_t length = 0;
  for (; wide != nullptr && *wide != L'\0'; ++wide) {
    unsigned long code = static_cast<unsigned long>(*wide);
    if (sizeof(wchar_t) == 2 && code >= 0xD800 && code <= 0xDBFF && wide[1] >= 0xDC00 && wide[1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<unsigned long>(wide[1]) - 0xDC00);
      ++wide;
    }
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
    unsigned char bytes[4];
    std::size_t count;
    if (code < 0x80) {
      bytes[0] = static_cast<unsigned char>(code);
      count = 1;
    } else if (code < 0x800) {
      bytes[0] = static_cast<unsigned char>(0xC0 | code >> 6);
      bytes[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      count = 2;
    } else if (code < 0x10000) {
      bytes[0] = static_cast<unsigned char>(0xE0 | code >> 12);
      bytes[1] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
      bytes[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      count = 3;
    } else {
      bytes[0] = static_cast<unsigned char>(0xF0 | code >> 18);
      bytes[1] = static_cast<unsigned char>(0x80 | (code >> 12 & 0x3F));
      bytes[2] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
      bytes[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      count = 4;
    }
    if (length + count >= capacity) break;
    for (std::size_t i = 0; i < count; ++i) narrow[length++] = static_cast<char>(bytes[i]);
  }
  narrow[length] = '\0';
}

}  // namespace

void JoystickFeeder::Attach(std::int32_t id, bool disableLogging) {
  loggingOn = !disableLogging;
  deviceId = id;
  buttonPressed = false;
  deviceAcquired = false;

  Print(console_, "Creating vJoy connection\n");
  if (!driver_.vJoyEnabled()) {
    Print(console_, "vJoy driver not enabled: Failed Getting vJoy attributes.\n");
    return;
  }
  PrintDriverIdentity();
  if (!DeviceUsable()) return;

  if (!driver_.AcquireVJD(deviceId)) {
    Print(console_, "Failed to acquire vJoy Interface number %d\n", deviceId);
    return;
  }
  driver_.ResetVJD(deviceId);
  deviceAcquired = true;
  Print(console_, "Acquired vJoy Interface number %d\n", deviceId);
}

void JoystickFeeder::PrintDriverIdentity() {
  char vendor[256], product[256], version[256];
  NarrowText(driver_.GetvJoyManufacturerString(), vendor, sizeof vendor);
  NarrowText(driver_.GetvJoyProductString(), product, sizeof product);
  NarrowText(driver_.GetvJoySerialNumberString(), version, sizeof version);
  Print(console_, "Driver found:\nVendor:%s, Product:%s, Ver:%s\n", vendor, product, version);
}

bool JoystickFeeder::DeviceUsable() {
  switch (driver_.GetVJDStatus(deviceId)) {
    case JoystickDriver::kOwnedHere:
      Print(console_, "vJoy Device %d is already owned by this feeder\n", deviceId);
      return true;
    case JoystickDriver::kFree:
      Print(console_, "vJoy Device %d is free\n", deviceId);
      return true;
    case JoystickDriver::kOwnedElsewhere:
      Print(console_, "vJoy Device %d is already owned by another feeder\nCannot continue\n", deviceId);
      return false;
    case JoystickDriver::kMissing:
      Print(console_, "vJoy Device %d is not installed or disabled\nCannot continue\n", deviceId);
      return false;
    default:
      Print(console_, "vJoy Device %d general error\nCannot continue\n", deviceId);
      return false;
  }
}

void JoystickFeeder::Feed(std::int32_t lHori, std::int32_t lVert, std::int32_t rHori, std::int32_t rVert,
                          std::int32_t switchValue) {
  if (switchValue == kButtonOnValue) buttonPressed = true;
  if (switchValue == kButtonOffValue) buttonPressed = false;

  const std::int32_t x = lHori + kAxisOffset;
  const std::int32_t y = lVert + kAxisOffset;
  const std::int32_t z = rHori + kAxisOffset;
  const std::int32_t rx = rVert + kAxisOffset;
  if (loggingOn) {
    Print(console_, "L vert: %-5d | L hori: %-5d | R vert: %-5d | R hori: %-5d | btn: %-d\n", y, x, rx, z,
          buttonPressed ? 1 : 0);
  }
  driver_.SetAxis(x, deviceId, kUsageX);
  driver_.SetAxis(y, deviceId, kUsageY);
  driver_.SetAxis(z, deviceId, kUsageZ);
  driver_.SetAxis(rx, deviceId, kUsageRx);
  driver_.SetBtn(buttonPressed, deviceId, 1);
}

void JoystickFeeder::Release() {
  driver_.RelinquishVJD(deviceId);
  Print(console_, "Disconnected from joystick\n");
}

}  // namespace stickbridge
