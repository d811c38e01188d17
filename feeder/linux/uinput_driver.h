#pragma once

#include <linux/input.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/linux/unique_fd.h"
#include "feeder/joystick_driver.h"
#include "feeder/linux/device_lock.h"

namespace stickbridge {

// How a stickbridge joystick presents itself to the kernel: a joystick by
// every classifier's rules (absolute X and Y with a trigger button), not a
// gamepad or an accelerometer.
struct JoystickDescription {
  std::string name;
  std::uint16_t bus;
  std::uint16_t vendor;
  std::uint16_t product;
  std::array<std::uint16_t, kAxisCount> axes;  // X Y Z Rx, in the order of their usages
  std::int32_t axisMinimum;
  std::int32_t axisMaximum;
  std::int32_t axisCentre;
  std::uint16_t button;  // button 1
};

JoystickDescription DescribeJoystick(int deviceId, const AxisRange& range = kControllerAxisRange);

// The kernel calls behind a uinput joystick.
class UinputKernel {
 public:
  virtual ~UinputKernel() = default;
  // True when /dev/uinput can be opened for reading and writing.
  virtual bool UinputAccessible() = 0;
  virtual std::string KernelRelease() = 0;
  virtual bool CreateDevice(const JoystickDescription& description) = 0;
  // Hands the device a batch of events in one write; false when the write
  // failed.
  virtual bool WriteEvents(const input_event* events, std::size_t count) = 0;
  virtual void DestroyDevice() = 0;
  // Why the last UinputAccessible, CreateDevice or WriteEvents that failed did.
  virtual const SystemError& LastError() const = 0;
};

std::unique_ptr<UinputKernel> MakeLibevdevKernel();

// Joystick devices 1 to 16 as uinput devices. A device is held through a
// lock file in the user's lock folder (feeder/linux/device_lock.h) that the
// kernel lets go of when its holder dies, so a second stickbridge of the
// same user sees it as owned by another feeder. A lock that cannot be made is reported the same way,
// with its cause as the last error. Axis and button writes gather into one
// report that reaches readers whole when button 1, the last of each report,
// is written.
class UinputDriver : public JoystickDriver {
 public:
  // Locks are named after lockPrefix (this machine's, MachineLockPrefix), in
  // lockFolder; without one, in the user's lock folder, found (and made)
  // when a lock is first taken.
  explicit UinputDriver(std::unique_ptr<UinputKernel> kernel, std::string lockPrefix = MachineLockPrefix(),
                        std::string lockFolder = {});
  ~UinputDriver() override;
  UinputDriver(const UinputDriver&) = delete;
  UinputDriver& operator=(const UinputDriver&) = delete;

  bool Enabled() override;
  std::string Vendor() override;
  std::string Product() override;
  std::string Version() override;
  DeviceStatus QueryStatus(int deviceId) override;
  // Sets the range the next device is created with.
  void DeclareAxisRange(const AxisRange& range) override { range_ = range; }
  bool Acquire(int deviceId) override;
  void Reset(int deviceId) override;
  // Only gathers the value; the report is written at SetButton.
  bool SetAxis(int deviceId, Axis axis, std::int32_t value) override;
  bool SetButton(int deviceId, unsigned button, bool pressed) override;
  void Relinquish(int deviceId) override;
  const SystemError& LastError() const override { return lockError_.IsSet() ? lockError_ : kernel_->LastError(); }

 private:
  bool Holds(int deviceId) const { return deviceId == heldDevice_ && heldDevice_ != 0; }
  UniqueFd TakeLock(int deviceId);
  void CentreReport();
  bool SendReport();

  std::unique_ptr<UinputKernel> kernel_;
  const std::string lockPrefix_;
  std::string lockFolder_;
  // Why the last lock could not be made; unset for one another process has.
  SystemError lockError_;
  int heldDevice_ = 0;
  AxisRange range_ = kControllerAxisRange;
  UniqueFd lock_;
  // One report: the four axes, button 1 and the frame's end.
  input_event report_[kAxisCount + 2] = {};
};

}  // namespace stickbridge
