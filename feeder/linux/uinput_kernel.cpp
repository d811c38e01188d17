/*
 * Turns a joystick description into a virtual input device through libevdev and writes event
 * batches to its descriptor. One handle, null while no device exists, ties the calls together:
 * CreateDevice fills it, WriteEvents needs it, and DestroyDevice clears it. Failures gather in a
 * shared record that LastError turns into a cause naming the uinput path.
 */
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "base/linux/errno_error.h"
#include "base/linux/unique_fd.h"
#include "feeder/linux/uinput_driver.h"

namespace stickbridge {

namespace {

constexpr const char* kUinputPath = "/dev/uinput";

// Only a missing node and a refused permission have a known cure; any other errno gives an empty
// remedy.
std::string UinputRemedy(int code) {
  if (code == ENOENT) return "load the uinput module: sudo modprobe uinput";
  if (code == EACCES || code == EPERM) {
    return "/dev/uinput is not writable for you: install the stickbridge package for its udev rule, "
           "or add the rule as the README shows";
  }
  return {};
}

class LibevdevKernel : public UinputKernel {
 public:
  ~LibevdevKernel() override { DestroyDevice(); }

  bool UinputAccessible() override {
    const UniqueFd uinput(open(kUinputPath, O_RDWR | O_CLOEXEC));
    if (!uinput.IsOpen()) {
      SystemError cause = ErrnoError("open", kUinputPath);
      cause.remedy = UinputRemedy(static_cast<int>(cause.code));
      failure_.Keep(std::move(cause));
    }
    return uinput.IsOpen();
  }

  std::string KernelRelease() override {
    utsname names;
    return uname(&names) == 0 ? names.release : "";
  }

  bool CreateDevice(const JoystickDescription& joystick) override {
    // There is room for one handle, so an earlier device goes first; overwriting the handle would
    // leave that device with no owner.
    DestroyDevice();
    libevdev* device = libevdev_new();
    if (device == nullptr) {
      failure_.Keep(ErrnoError("libevdev_new", "", ENOMEM));
      return false;
    }
    libevdev_set_name(device, joystick.name.c_str());
    libevdev_set_id_bustype(device, joystick.bus);
    libevdev_set_id_vendor(device, joystick.vendor);
    libevdev_set_id_product(device, joystick.product);
    libevdev_enable_event_type(device, EV_ABS);
    for (const std::uint16_t axis : joystick.axes) {
      input_absinfo range = {};
      // Axes start at the centre, so a reader that asks before the first report sees a stick at
      // rest.
      range.value = joystick.axisCentre;
      range.minimum = joystick.axisMinimum;
      range.maximum = joystick.axisMaximum;
      libevdev_enable_event_code(device, EV_ABS, axis, &range);
    }
    libevdev_enable_event_type(device, EV_KEY);
    libevdev_enable_event_code(device, EV_KEY, joystick.button, nullptr);
    // libevdev answers with a negative errno.
    const int result = libevdev_uinput_create_from_device(device, LIBEVDEV_UINPUT_OPEN_MANAGED, &uinput_);
    // The template is needed only during creation, so it is freed before the result is tested and
    // both outcomes release it.
    libevdev_free(device);
    if (result != 0) {
      uinput_ = nullptr;
      // The sign is turned back to a plain errno: -13 is noted as 13, EACCES.
      failure_.Note("libevdev_uinput_create_from_device", -result);
    }
    return result == 0;
  }

  bool WriteEvents(const input_event* events, std::size_t count) override {
    if (uinput_ == nullptr) return false;
    // One write for the whole batch: libevdev would spend a call per event.
    const std::size_t size = count * sizeof *events;
    const ssize_t written = write(libevdev_uinput_get_fd(uinput_), events, size);
    // Only a full count passes: of six 24-byte events, 144 bytes succeed and 120 fail.
    if (written == static_cast<ssize_t>(size)) return true;
    // uinput takes a batch short only when it cannot read an event of it,
    // which tells no errno: that is kept as an I/O error.
    failure_.Note("write", written < 0 ? errno : EIO);
    return false;
  }

  void DestroyDevice() override {
    // Makes repeated calls harmless, as when the destructor follows an explicit DestroyDevice.
    if (uinput_ == nullptr) return;
    libevdev_uinput_destroy(uinput_);
    uinput_ = nullptr;
  }

  const SystemError& LastError() const override {
    return failure_.Cause(
        [](const char* call, long code) { return ErrnoError(call, kUinputPath, static_cast<int>(code)); });
  }

 private:
  libevdev_uinput* uinput_ = nullptr;
  LastFailure failure_;
};

}  // namespace

std::unique_ptr<UinputKernel> MakeLibevdevKernel() { return std::make_unique<LibevdevKernel>(); }

}  // namespace stickbridge
