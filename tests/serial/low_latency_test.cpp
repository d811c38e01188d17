// The port asks the driver for low-latency mode when it opens, and a driver
// that refuses costs nothing. A real pty is the line; this program's own
// ioctl stands in front of the kernel's so that the two serial-settings
// requests can be seen, and answered as a driver with the mode would.
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "serial/linux/serial_port.h"
#include "serial/serial_link.h"
#include "tests/support/controller_sim.h"
#include "tests/support/pty.h"
#include "tests/support/scripted_console.h"

namespace {

// How the stand-in driver answers. kKernel hands both requests on.
enum class Driver { kKernel, kHasTheMode, kRefusesTheSetting };

struct SerialRequests {
  Driver driver = Driver::kKernel;
  int flagsBefore = 0;  // what TIOCGSERIAL reports, when answered here
  std::vector<std::string> seen;
  serial_struct set = {};
  int kernelErrno = 0;  // the kernel's answer to TIOCGSERIAL
} requests;

int AnswerSerialRequest(int fd, unsigned long request, serial_struct* serial) {
  const bool getting = request == TIOCGSERIAL;
  requests.seen.push_back(getting ? "TIOCGSERIAL" : "TIOCSSERIAL");
  switch (requests.driver) {
    case Driver::kKernel: {
      const long result = syscall(SYS_ioctl, fd, request, serial);
      if (result != 0 && getting) requests.kernelErrno = errno;
      return static_cast<int>(result);
    }
    case Driver::kHasTheMode:
    case Driver::kRefusesTheSetting:
      if (getting) {
        *serial = serial_struct{};
        serial->type = PORT_16550A;
        serial->baud_base = 24000000;
        serial->flags = requests.flagsBefore;
        return 0;
      }
      if (requests.driver == Driver::kRefusesTheSetting) {
        errno = EINVAL;
        return -1;
      }
      requests.set = *serial;
      return 0;
  }
  return -1;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (request == TIOCGSERIAL || request == TIOCSSERIAL) {
    return AnswerSerialRequest(fd, request, static_cast<serial_struct*>(argument));
  }
  return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}

namespace stickbridge::testing {
namespace {

constexpr char kConnected[] = "Creating serial connection\nFound serial port\nConnected to serial port\n";

struct DriverCase {
  const char* name;
  Driver driver;
  int flagsBefore;
  std::vector<std::string> requests;  // made while the port opens
  int flagsSet;                       // by TIOCSSERIAL, when it is made and taken
};

void PrintTo(const DriverCase& driverCase, std::ostream* out) { *out << driverCase.name; }

class LowLatency : public ::testing::TestWithParam<DriverCase> {
 protected:
  LowLatency() {
    requests = SerialRequests{};
    folder.Link("ttyUSB0", controller.SlavePath());
  }
  ~LowLatency() override { requests = SerialRequests{}; }

  ControllerSim controller;
  DeviceFolder folder;
  LinuxSerialPort port{folder.Path()};
  ScriptedConsole console;
};

TEST_P(LowLatency, IsAskedForAtOpenAndARefusalLeavesTheLinkAsItWas) {
  const DriverCase& driverCase = GetParam();
  requests.driver = driverCase.driver;
  requests.flagsBefore = driverCase.flagsBefore;

  ASSERT_EQ(port.OpenExclusive("COM1"), SerialPort::OpenResult::Opened);
  EXPECT_EQ(requests.seen, driverCase.requests) << "both requests belong to the open, none to what follows";
  if (driverCase.flagsSet != 0) {
    EXPECT_EQ(requests.set.flags, driverCase.flagsSet);
    EXPECT_EQ(requests.set.type, PORT_16550A) << "the rest of the driver's settings go back as they were";
    EXPECT_EQ(requests.set.baud_base, 24000000);
  }
  port.ClosePort();

  // The whole link, over the same driver: the same lines, and a reply passes.
  requests.seen.clear();
  SerialLink link(port, console);
  link.Open("COM1");
  EXPECT_EQ(console.transcript, kConnected);
  EXPECT_EQ(console.errors, "");
  ASSERT_TRUE(link.IsUp());
  const Bytes reply = ControllerSim::Reply(1, 2, 3, 4, 5);
  controller.AnswerStartFrameWith(ControllerSim::Send(reply));
  link.Send(ControllerSim::kStartFrame.data(), ControllerSim::kStartFrame.size());
  controller.Step();
  std::uint8_t buffer[256];
  ASSERT_EQ(link.Receive(buffer, sizeof buffer, 1, 0, console), reply.size());
  EXPECT_EQ(Bytes(buffer, buffer + reply.size()), reply);
  EXPECT_EQ(controller.Violations(), std::vector<std::string>{});
}

const DriverCase kDrivers[] = {
    // A pty has no serial settings to give.
    {"PtyRefusesTheQuery", Driver::kKernel, 0, {"TIOCGSERIAL"}, 0},
    {"FtdiTakesTheMode",
     Driver::kHasTheMode,
     ASYNC_SKIP_TEST,
     {"TIOCGSERIAL", "TIOCSSERIAL"},
     ASYNC_SKIP_TEST | ASYNC_LOW_LATENCY},
    {"AlreadyLowLatency", Driver::kHasTheMode, ASYNC_LOW_LATENCY, {"TIOCGSERIAL"}, 0},
    {"DriverRefusesTheSetting", Driver::kRefusesTheSetting, 0, {"TIOCGSERIAL", "TIOCSSERIAL"}, 0},
};

INSTANTIATE_TEST_SUITE_P(Drivers, LowLatency, ::testing::ValuesIn(kDrivers),
                         [](const ::testing::TestParamInfo<DriverCase>& info) { return info.param.name; });

TEST(LowLatencyOnAPty, TheKernelRefusesItAsNoSuchRequest) {
  requests = SerialRequests{};
  ControllerSim controller;
  DeviceFolder folder;
  folder.Link("ttyUSB0", controller.SlavePath());
  LinuxSerialPort port{folder.Path()};
  ASSERT_EQ(port.OpenExclusive("COM1"), SerialPort::OpenResult::Opened);
  EXPECT_TRUE(requests.kernelErrno == ENOTTY || requests.kernelErrno == EINVAL)
      << "errno " << requests.kernelErrno << ": " << std::strerror(requests.kernelErrno);
}

}  // namespace
}  // namespace stickbridge::testing
