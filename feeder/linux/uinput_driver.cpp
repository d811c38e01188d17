/*
 * Drives one uinput joystick through a single event report that is laid out once and then reused.
 * SetAxis only stores a value in it; SetButton stores the button and sends the whole report, so
 * the axes must be set before the button. A device is held from Acquire to Relinquish by its lock
 * file and the kernel device together, and heldDevice_ is 0 in between.
 */
#include "feeder/linux/uinput_driver.h"

#include <unistd.h>

#include "feeder/linux/device_lock.h"
#include "feeder/linux/lock_folder.h"

namespace stickbridge {

JoystickDescription DescribeJoystick(int deviceId, const AxisRange& range) {
  return {"stickbridge joystick " + std::to_string(deviceId),
          BUS_VIRTUAL,
          0x1209,  // a vendor id for open projects
          0x5342,
          {ABS_X, ABS_Y, ABS_Z, ABS_RX},
          range.minimum,
          range.maximum,
          range.centre,
          BTN_TRIGGER};
}

UinputDriver::UinputDriver(std::unique_ptr<UinputKernel> kernel, std::string lockPrefix, std::string lockFolder)
    : kernel_(std::move(kernel)), lockPrefix_(std::move(lockPrefix)), lockFolder_(std::move(lockFolder)) {
  // Only the axis and button codes are read from this description, so the id 0, which is no valid
  // device, does no harm.
  const JoystickDescription joystick = DescribeJoystick(0);
  for (std::size_t axis = 0; axis < kAxisCount; ++axis) {
    report_[axis].type = EV_ABS;
    report_[axis].code = joystick.axes[axis];
  }
  report_[kAxisCount].type = EV_KEY;
  report_[kAxisCount].code = joystick.button;
  // The kernel takes the events up to this one as a single change, so readers see the sticks and
  // button move together.
  report_[kAxisCount + 1].type = EV_SYN;
  report_[kAxisCount + 1].code = SYN_REPORT;
}

UinputDriver::~UinputDriver() { Relinquish(heldDevice_); }

bool UinputDriver::Enabled() { return kernel_->UinputAccessible(); }
std::string UinputDriver::Vendor() { return "Linux"; }
std::string UinputDriver::Product() { return "uinput"; }
std::string UinputDriver::Version() { return kernel_->KernelRelease(); }

// Returns the device's lock, or none: when another process has the device,
// or with lockError_ set when the lock cannot be made. The user's lock
// folder is found once.
UniqueFd UinputDriver::TakeLock(int deviceId) {
  lockError_ = {};
  // A failed lookup leaves the folder empty, so the next call tries again.
  if (lockFolder_.empty()) lockFolder_ = UserLockFolder(geteuid(), lockError_);
  if (lockFolder_.empty()) return {};
  return TakeDeviceLock(lockFolder_, lockPrefix_, deviceId, lockError_);
}

JoystickDriver::DeviceStatus UinputDriver::QueryStatus(int deviceId) {
  if (deviceId < kLowestDeviceId || deviceId > kHighestDeviceId) return kMissing;
  if (Holds(deviceId)) return kOwnedHere;
  // The lock is a temporary, let go at once: kFree can be out of date by the time Acquire takes
  // the lock again.
  return TakeLock(deviceId).IsOpen() ? kFree : kOwnedElsewhere;
}

bool UinputDriver::Acquire(int deviceId) {
  if (deviceId < kLowestDeviceId || deviceId > kHighestDeviceId) return false;
  if (Holds(deviceId)) return true;
  if (heldDevice_ != 0) return false;
  UniqueFd lock = TakeLock(deviceId);
  // If the device cannot be made, the local lock closes on return and the number is free again.
  if (!lock.IsOpen() || !kernel_->CreateDevice(DescribeJoystick(deviceId, range_))) return false;
  lock_ = std::move(lock);
  heldDevice_ = deviceId;
  // The device starts centred with the button up; the next report starts there too.
  CentreReport();
  return true;
}

void UinputDriver::CentreReport() {
  for (std::size_t axis = 0; axis < kAxisCount; ++axis) report_[axis].value = range_.centre;
  report_[kAxisCount].value = 0;
}

void UinputDriver::Reset(int deviceId) {
  if (!Holds(deviceId)) return;
  CentreReport();
  SendReport();
}

bool UinputDriver::SetAxis(int deviceId, Axis axis, std::int32_t value) {
  // Axis numbers are consecutive, so Rx gives 0x33 - 0x30 = 3; one below X wraps to a huge
  // unsigned value and is refused.
  const auto index = static_cast<unsigned>(axis) - static_cast<unsigned>(Axis::X);
  if (!Holds(deviceId) || index >= kAxisCount) return false;
  report_[index].value = value;
  return true;
}

bool UinputDriver::SetButton(int deviceId, unsigned button, bool pressed) {
  if (!Holds(deviceId) || button != 1) return false;
  report_[kAxisCount].value = pressed ? 1 : 0;
  return SendReport();
}

bool UinputDriver::SendReport() { return kernel_->WriteEvents(report_, kAxisCount + 2); }

void UinputDriver::Relinquish(int deviceId) {
  if (!Holds(deviceId)) return;
  // The device goes before its lock, so the next holder of the lock does not meet the old
  // joystick.
  kernel_->DestroyDevice();
  lock_.Reset();
  heldDevice_ = 0;
}

}  // namespace stickbridge
