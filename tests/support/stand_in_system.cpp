// The system of a stickbridge built for tests of the whole process: the
// real console on the process's own standard streams and the real serial
// port, but ports looked up in the device folder named by
// STICKBRIDGE_TEST_DEVICES, and the real uinput driver over a kernel that
// takes every device and event and keeps none, so that a run gets going on
// a machine without /dev/uinput. Linked with bridge/main.cpp in place of
// bridge/linux/system.cpp.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bridge/linux/console.h"
#include "bridge/system.h"
#include "feeder/linux/uinput_driver.h"
#include "serial/linux/serial_port.h"

namespace stickbridge {

namespace {

class StandInKernel : public UinputKernel {
 public:
  bool UinputAccessible() override { return true; }
  std::string KernelRelease() override { return "stand-in"; }
  bool CreateDevice(const JoystickDescription&) override { return true; }
  bool WriteEvents(const input_event*, std::size_t) override { return true; }
  void DestroyDevice() override {}
  const SystemError& LastError() const override { return error_; }

 private:
  SystemError error_;
};

}  // namespace

std::unique_ptr<Console> MakeSystemConsole() { return std::make_unique<LinuxConsole>(STDIN_FILENO); }

std::unique_ptr<SerialPort> MakeSystemSerialPort() {
  const char* folder = std::getenv("STICKBRIDGE_TEST_DEVICES");
  return std::make_unique<LinuxSerialPort>(folder != nullptr ? folder : "/nonexistent");
}

// Each process locks its devices in a folder of its own, so tests running
// side by side never see each other's joystick, and the user's own lock
// folder is left as it was: the folder goes when the process ends.
class OwnLockFolder {
 public:
  OwnLockFolder() {
    char name[] = "/tmp/stickbridge-test-locks-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~OwnLockFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

std::unique_ptr<JoystickDriver> MakeSystemJoystickDriver() {
  static const OwnLockFolder folder;
  return std::make_unique<UinputDriver>(std::make_unique<StandInKernel>(),
                                        "stickbridge-test-" + std::to_string(getpid()), folder.Path());
}

}  // namespace stickbridge
