/*
 * Offers numbered virtual joysticks on top of a UinputKernel, holding at most one at a time.
 * AcquireVJD takes a lock on the device's number and then has the kernel create the device; both
 * last until RelinquishVJD or the destructor. SetAxis only changes values in the shared report_
 * array, and SetBtn sends the whole array, so a round of updates has to end with the button.
 */
#include "feeder/uinput_driver.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace stickbridge {

namespace {

constexpr unsigned kFirstUsage = 0x30;  // HID usage of X; Y, Z and Rx follow

}  // namespace

JoystickDescription DescribeJoystick(int deviceId) {
  return {"stickbridge joystick " + std::to_string(deviceId),
          BUS_VIRTUAL,
          0x1209,  // a vendor id for open projects
          0x5342,
          {ABS_X, ABS_Y, ABS_Z, ABS_RX},
          0,
          2000,
          1000,
          BTN_TRIGGER};
}

UinputDriver::UinputDriver(std::unique_ptr<UinputKernel> kernel, std::string lockPrefix)
    : kernel_(std::move(kernel)), lockPrefix_(std::move(lockPrefix)) {
  const std::string release = kernel_->KernelRelease();
  // Each byte becomes one wide character. The result is kept in a member because
  // GetvJoySerialNumberString hands out a pointer into it.
  kernelRelease_.assign(release.begin(), release.end());

  // The number affects only the joystick's name, so 0 will do for reading the codes. Types and
  // codes are filled in once here; afterwards only the values change.
  const JoystickDescription joystick = DescribeJoystick(0);
  for (std::size_t axis = 0; axis < kAxisCount; ++axis) {
    report_[axis].type = EV_ABS;
    report_[axis].code = joystick.axes[axis];
  }
  report_[kAxisCount].type = EV_KEY;
  report_[kAxisCount].code = joystick.button;
  // The closing SYN_REPORT marks the end of the frame, so readers take the axes and the button as
  // one change.
  report_[kAxisCount + 1].type = EV_SYN;
  report_[kAxisCount + 1].code = SYN_REPORT;
}

UinputDriver::~UinputDriver() { RelinquishVJD(heldDevice_); }

bool UinputDriver::vJoyEnabled() { return kernel_->UinputAccessible(); }
const wchar_t* UinputDriver::GetvJoyManufacturerString() { return L"Linux"; }
const wchar_t* UinputDriver::GetvJoyProductString() { return L"uinput"; }
const wchar_t* UinputDriver::GetvJoySerialNumberString() { return kernelRelease_.c_str(); }

// Binds the device's name in the abstract socket namespace: the kernel lets
// one socket have it at a time and takes it back when the holder dies.
// Returns the socket, or -1 when another process has the device.
int UinputDriver::TakeLock(int deviceId) const {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  const std::string name = lockPrefix_ + "/joystick/" + std::to_string(deviceId);
  const std::size_t length = name.size() < sizeof address.sun_path - 1 ? name.size() : sizeof address.sun_path - 1;
  std::memcpy(address.sun_path + 1, name.data(), length);
  // The name starts after a zero byte, which marks the abstract namespace. There every byte within
  // the given size belongs to the name, so the size must stop at its end: prefix "stickbridge" and
  // device 3 give a 22-byte name, hence 23 bytes past the offset of sun_path.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int UinputDriver::GetVJDStatus(int deviceId) {
  if (deviceId < 1 || deviceId > kDeviceCount) return kMissing;
  // This has to come before the probe: the name is already bound by this object's own socket, so a
  // second bind would fail and the device would look like another's.
  if (Holds(deviceId)) return kOwnedHere;
  const int probe = TakeLock(deviceId);
  if (probe < 0) return kOwnedElsewhere;
  // The probe gives the name back at once, so kFree holds only for that moment; AcquireVJD binds
  // it anew and can still fail.
  close(probe);
  return kFree;
}

bool UinputDriver::AcquireVJD(int deviceId) {
  if (deviceId < 1 || deviceId > kDeviceCount) return false;
  if (Holds(deviceId)) return true;
  if (heldDevice_ != 0) return false;
  lockFd_ = TakeLock(deviceId);
  if (lockFd_ < 0) return false;
  if (!kernel_->CreateDevice(DescribeJoystick(deviceId))) {
    // Without a device the lock must go too, or the number would stay taken for everyone,
    // including a later attempt here.
    close(lockFd_);
    lockFd_ = -1;
    return false;
  }
  heldDevice_ = deviceId;
  // The device starts centred with the button up; the next report starts there too.
  CentreReport();
  return true;
}

void UinputDriver::CentreReport() {
  const JoystickDescription joystick = DescribeJoystick(heldDevice_);
  for (std::size_t axis = 0; axis < kAxisCount; ++axis) report_[axis].value = joystick.axisCentre;
  report_[kAxisCount].value = 0;
}

void UinputDriver::ResetVJD(int deviceId) {
  if (!Holds(deviceId)) return;
  CentreReport();
  SendReport();
}

void UinputDriver::SetAxis(long value, int deviceId, unsigned usage) {
  // Usages map to report slots by their distance from X: 0x30 goes to slot 0 and 0x32 to slot 2. A
  // usage outside the axes is ignored.
  if (!Holds(deviceId) || usage < kFirstUsage || usage >= kFirstUsage + kAxisCount) return;
  report_[usage - kFirstUsage].value = static_cast<std::int32_t>(value);
}

void UinputDriver::SetBtn(bool pressed, int deviceId, unsigned char button) {
  if (!Holds(deviceId) || button != 1) return;
  report_[kAxisCount].value = pressed ? 1 : 0;
  SendReport();
}

void UinputDriver::SendReport() { kernel_->WriteEvents(report_, kAxisCount + 2); }

void UinputDriver::RelinquishVJD(int deviceId) {
  if (!Holds(deviceId)) return;
  // The joystick goes before its lock, so another process cannot take the number while the old
  // device still exists.
  kernel_->DestroyDevice();
  close(lockFd_);
  lockFd_ = -1;
  heldDevice_ = 0;
}

std::unique_ptr<JoystickDriver> MakeSystemJoystickDriver() {
  return std::make_unique<UinputDriver>(MakeLibevdevKernel());
}

}  // namespace stickbridge
