#include "feeder/linux/uinput_driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>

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

std::string UserLockFolder() {
  const char* folder = std::getenv("XDG_RUNTIME_DIR");
  if (folder == nullptr || folder[0] != '/') return {};
  struct stat status;
  if (stat(folder, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != geteuid() ||
      (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return {};
  }
  return folder;
}

UinputDriver::UinputDriver(std::unique_ptr<UinputKernel> kernel, std::string lockPrefix, std::string lockFolder)
    : kernel_(std::move(kernel)), lockPrefix_(std::move(lockPrefix)), lockFolder_(std::move(lockFolder)) {
  const JoystickDescription joystick = DescribeJoystick(0);
  for (std::size_t axis = 0; axis < kAxisCount; ++axis) {
    report_[axis].type = EV_ABS;
    report_[axis].code = joystick.axes[axis];
  }
  report_[kAxisCount].type = EV_KEY;
  report_[kAxisCount].code = joystick.button;
  report_[kAxisCount + 1].type = EV_SYN;
  report_[kAxisCount + 1].code = SYN_REPORT;
}

UinputDriver::~UinputDriver() { Relinquish(heldDevice_); }

bool UinputDriver::Enabled() { return kernel_->UinputAccessible(); }
std::string UinputDriver::Vendor() { return "Linux"; }
std::string UinputDriver::Product() { return "uinput"; }
std::string UinputDriver::Version() { return kernel_->KernelRelease(); }

// A device's lock is one no other user can take first and so keep from
// this one: a lock file in the user's own runtime folder. The kernel lets
// go of it when its holder dies. Returns the lock, or none when another
// process has the device.
UniqueFd UinputDriver::TakeLock(int deviceId) const {
  return lockFolder_.empty() ? TakeAbstractLock(deviceId) : TakeFileLock(deviceId);
}

UniqueFd UinputDriver::TakeFileLock(int deviceId) const {
  const std::string path = lockFolder_ + "/" + lockPrefix_ + "-joystick-" + std::to_string(deviceId) + ".lock";
  UniqueFd lock(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.IsOpen() && flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) lock.Reset();
  return lock;
}

// Without a runtime folder (no login session: a service of the system, a
// container) the lock is a name in the abstract socket namespace, which the
// kernel lets one socket have at a time. Any local user could bind it, so it
// is at least this user's own name.
UniqueFd UinputDriver::TakeAbstractLock(int deviceId) const {
  UniqueFd lock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!lock.IsOpen()) return lock;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string name = lockPrefix_ + "/" + std::to_string(geteuid()) + "/joystick/" + std::to_string(deviceId);
  const std::size_t length = name.size() < sizeof address.sun_path - 1 ? name.size() : sizeof address.sun_path - 1;
  std::memcpy(address.sun_path + 1, name.data(), length);
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (bind(lock.Get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) lock.Reset();
  return lock;
}

int UinputDriver::QueryStatus(int deviceId) {
  if (deviceId < 1 || deviceId > kDeviceCount) return kMissing;
  if (Holds(deviceId)) return kOwnedHere;
  return TakeLock(deviceId).IsOpen() ? kFree : kOwnedElsewhere;
}

bool UinputDriver::Acquire(int deviceId) {
  if (deviceId < 1 || deviceId > kDeviceCount) return false;
  if (Holds(deviceId)) return true;
  if (heldDevice_ != 0) return false;
  UniqueFd lock = TakeLock(deviceId);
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

void UinputDriver::SetAxis(int deviceId, Axis axis, std::int32_t value) {
  const auto index = static_cast<unsigned>(axis) - static_cast<unsigned>(Axis::X);
  if (!Holds(deviceId) || index >= kAxisCount) return;
  report_[index].value = value;
}

void UinputDriver::SetButton(int deviceId, unsigned button, bool pressed) {
  if (!Holds(deviceId) || button != 1) return;
  report_[kAxisCount].value = pressed ? 1 : 0;
  SendReport();
}

void UinputDriver::SendReport() { kernel_->WriteEvents(report_, kAxisCount + 2); }

void UinputDriver::Relinquish(int deviceId) {
  if (!Holds(deviceId)) return;
  kernel_->DestroyDevice();
  lock_.Reset();
  heldDevice_ = 0;
}

}  // namespace stickbridge
