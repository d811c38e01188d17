// SerialLink over the real termios port, against pseudo-terminals standing
// in for the controller's USB serial adapter.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "serial/linux/serial_port.h"
#include "serial/serial_link.h"
#include "tests/support/bytes.h"
#include "tests/support/child_process.h"
#include "tests/support/controller_sim.h"
#include "tests/support/expected_text.h"
#include "tests/support/pty.h"
#include "tests/support/scripted_console.h"

namespace stickbridge::testing {
namespace {

// One controller port as COM1: ttyACM0 in a device folder of our own.
class SerialLinkOnPty : public ::testing::Test {
 protected:
  SerialLinkOnPty() { folder.Link("ttyACM0", pty.SlavePath()); }

  Pty pty;
  DeviceFolder folder;
  LinuxSerialPort port{folder.Path()};
  ScriptedConsole console;
  SerialLink link{port, console};
};

struct LineFlag {
  const char* name;
  tcflag_t termios::*field;
  tcflag_t bits;
  bool set;
};

TEST_F(SerialLinkOnPty, OpensTheLineAt115200EightNoneOneAndFullyRaw) {
  termios before;
  ASSERT_EQ(tcgetattr(pty.SlaveFd(), &before), 0);
  ASSERT_TRUE(before.c_lflag & ICANON) << "the pty must start cooked, or this test proves nothing";

  link.Open("COM1");
  EXPECT_EQ(console.transcript, kSerialConnected);
  ASSERT_TRUE(link.IsUp());

  termios line;
  ASSERT_EQ(tcgetattr(pty.SlaveFd(), &line), 0);
  EXPECT_EQ(cfgetispeed(&line), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B115200));
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  const LineFlag flags[] = {
      {"PARENB", &termios::c_cflag, PARENB, false}, {"CSTOPB", &termios::c_cflag, CSTOPB, false},
      {"CLOCAL", &termios::c_cflag, CLOCAL, true},  {"CREAD", &termios::c_cflag, CREAD, true},
      {"ICANON", &termios::c_lflag, ICANON, false}, {"ECHO", &termios::c_lflag, ECHO, false},
      {"ISIG", &termios::c_lflag, ISIG, false},     {"IEXTEN", &termios::c_lflag, IEXTEN, false},
      {"ICRNL", &termios::c_iflag, ICRNL, false},   {"INLCR", &termios::c_iflag, INLCR, false},
      {"IGNCR", &termios::c_iflag, IGNCR, false},   {"ISTRIP", &termios::c_iflag, ISTRIP, false},
      {"IXON", &termios::c_iflag, IXON, false},     {"IXOFF", &termios::c_iflag, IXOFF, false},
      {"IXANY", &termios::c_iflag, IXANY, false},   {"OPOST", &termios::c_oflag, OPOST, false},
  };
  for (const LineFlag& flag : flags) {
    EXPECT_EQ((line.*flag.field & flag.bits) != 0, flag.set) << flag.name;
  }
}

// An earlier program may have left hardware flow control on; a controller
// that does not drive CTS would then never get a frame.
TEST_F(SerialLinkOnPty, TurnsOffTheHardwareFlowControlAnEarlierProgramLeftOn) {
  termios left;
  ASSERT_EQ(tcgetattr(pty.SlaveFd(), &left), 0);
  left.c_cflag |= CRTSCTS;
  ASSERT_EQ(tcsetattr(pty.SlaveFd(), TCSANOW, &left), 0);
  ASSERT_EQ(tcgetattr(pty.SlaveFd(), &left), 0);
  ASSERT_NE(left.c_cflag & CRTSCTS, 0u) << "the pty must keep CRTSCTS, or this test proves nothing";

  link.Open("COM1");
  ASSERT_TRUE(link.IsUp()) << "a line without modem lines to raise is still a line";

  termios line;
  ASSERT_EQ(tcgetattr(pty.SlaveFd(), &line), 0);
  EXPECT_EQ(line.c_cflag & CRTSCTS, 0u);
}

// XON, XOFF, CR, LF, ^C and DEL are the values a half-raw line would eat or
// change; the controller's replies are full of them.
TEST_F(SerialLinkOnPty, PassesEveryByteValueUntouchedBothWays) {
  link.Open("COM1");
  ASSERT_TRUE(link.IsUp());
  const Bytes all = EveryByteValue(256);

  link.Send(all.data(), all.size());
  EXPECT_EQ(pty.Read(all.size()), all);

  ASSERT_TRUE(pty.WriteAndWait(all));
  Bytes got(256);
  ASSERT_EQ(link.Receive(got.data(), got.size(), 1, 0, console), 256u);
  EXPECT_EQ(got, all);
}

// With the poll cycle's capacity, as the bridge receives.
TEST_F(SerialLinkOnPty, ReceiveTakesNoMoreThanItsCapacityAndLeavesTheRestQueued) {
  link.Open("COM1");
  ASSERT_TRUE(link.IsUp());
  const Bytes sent = EveryByteValue(300);
  const std::size_t rest = sent.size() - kReadCapacity;
  ASSERT_TRUE(pty.WriteAndWait(sent));

  Bytes got(sent.size(), 0xEE);
  ASSERT_EQ(link.Receive(got.data(), kReadCapacity, 1, 0, console), kReadCapacity);
  EXPECT_EQ(Slice(got, 0, kReadCapacity), Slice(sent, 0, kReadCapacity));
  EXPECT_EQ(got[kReadCapacity], 0xEE) << "wrote past the capacity";
  EXPECT_EQ(pty.SlaveQueued(), rest);

  ASSERT_EQ(link.Receive(got.data(), kReadCapacity, 1, 0, console), rest);
  EXPECT_EQ(Slice(got, 0, rest), Slice(sent, kReadCapacity, sent.size()));
  EXPECT_EQ(link.Receive(got.data(), kReadCapacity, 1, 0, console), 0u);
}

// One cause for every failure, the last: an open's with its remedy, then
// a failed call of the cycle's in its place, with none even where its errno
// is one an open has a remedy for (a full line's EAGAIN is EWOULDBLOCK, a
// held port's at flock).
TEST_F(SerialLinkOnPty, TheLastFailureIsTheCauseAndOnlyAFailedOpenHasARemedy) {
  ASSERT_EQ(port.OpenExclusive("COM9"), SerialPort::OpenResult::NotFound);
  EXPECT_EQ(port.LastError().remedy, "stickbridge --list-ports lists the serial ports there are");
  link.Open("COM1");
  ASSERT_TRUE(link.IsUp());

  // Nobody reads the far side, so the line fills.
  const std::vector<std::uint8_t> block(4096, 0x55);
  for (int tries = 0; tries < 10000 && port.Write(block.data(), block.size()) > 0;) ++tries;

  ASSERT_EQ(port.LastCallResult(), SerialPort::CallResult::PassingFailure);
  const SystemError& cause = port.LastError();
  EXPECT_EQ(cause.call, "write");
  EXPECT_EQ(cause.subject, folder.Entry("ttyACM0"));
  EXPECT_EQ(cause.code, EAGAIN);
  EXPECT_EQ(cause.text, std::strerror(EAGAIN));
  EXPECT_EQ(cause.remedy, "");
}

TEST_F(SerialLinkOnPty, ReceiveWithNothingQueuedReturnsZeroAtOnce) {
  link.Open("COM1");
  ASSERT_TRUE(link.IsUp());
  std::uint8_t buffer[256];
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(link.Receive(buffer, sizeof buffer, 1, 0, console), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST_F(SerialLinkOnPty, CloseReportsOnceAndGivesThePortBack) {
  link.Open("COM1");
  ASSERT_TRUE(link.IsUp());
  EXPECT_EQ(DescriptorsOpenTo(pty.SlavePath()), 2);

  link.Close();
  link.Close();
  EXPECT_FALSE(link.IsUp());
  EXPECT_EQ(console.transcript, kSerialConnected + kSerialClosed);
  EXPECT_EQ(DescriptorsOpenTo(pty.SlavePath()), 1);

  ScriptedConsole nextConsole;
  LinuxSerialPort nextPort(folder.Path());
  SerialLink next(nextPort, nextConsole);
  next.Open("COM1");
  EXPECT_EQ(nextConsole.transcript, kSerialConnected);
}

// Holds the port open the way a first stickbridge would.
struct PortHolder {
  explicit PortHolder(const std::string& folder) : port(folder) { link.Open("COM1"); }
  ScriptedConsole console;
  LinuxSerialPort port;
  SerialLink link{port, console};
};

struct OpenFailure {
  const char* name;
  // Lays out the device folder; what it returns lives as long as the test.
  std::function<std::shared_ptr<void>(const Pty&, const DeviceFolder&)> setUp;
  const char* portName;
  const char* deviceName;  // whose descriptors must not be left open
  std::string transcript;
  // The cause on standard error, with {dir} for the device folder, and its errno.
  const char* cause;
  int code;
};

std::string InFolder(std::string text, const std::string& folder) {
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, folder);
  return text;
}

void PrintTo(const OpenFailure& failure, std::ostream* out) { *out << failure.name; }

class SerialLinkOpenFailure : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(SerialLinkOpenFailure, PrintsItsLineAndLeavesTheLinkDownAndNothingOpen) {
  const OpenFailure& failure = GetParam();
  Pty pty;
  DeviceFolder folder;
  const std::shared_ptr<void> keep = failure.setUp(pty, folder);
  const std::string device = folder.Entry(failure.deviceName);
  const int descriptorsBefore = DescriptorsOpenTo(device);

  ScriptedConsole console;
  LinuxSerialPort port(folder.Path());
  SerialLink link(port, console);
  link.Open(failure.portName);
  EXPECT_FALSE(link.IsUp());
  EXPECT_EQ(DescriptorsOpenTo(device), descriptorsBefore);
  link.Close();
  EXPECT_EQ(console.transcript, failure.transcript);
  EXPECT_EQ(console.errors, InFolder(failure.cause, folder.Path()));
  EXPECT_EQ(port.LastError().code, failure.code);
}

std::shared_ptr<void> LinkPty(const Pty& pty, const DeviceFolder& folder) {
  folder.Link("ttyACM0", pty.SlavePath());
  return nullptr;
}

const OpenFailure kOpenFailures[] = {
    {"NoDeviceAtAll", [](const Pty&, const DeviceFolder&) { return nullptr; }, "COM1", "ttyACM0",
     kCreatingSerial + PortNotAvailable("COM1"),
     "stickbridge: open COM1 ({dir}/ttyACM0, {dir}/ttyUSB0, {dir}/ttyS0): No such file or directory\n"
     "stickbridge: stickbridge --list-ports lists the serial ports there are\n",
     ENOENT},
    {"NoDeviceOfThatNumber", LinkPty, "COM4", "ttyACM0", kCreatingSerial + PortNotAvailable("COM4"),
     "stickbridge: open COM4 ({dir}/ttyACM3, {dir}/ttyUSB3, {dir}/ttyS3): No such file or directory\n"
     "stickbridge: stickbridge --list-ports lists the serial ports there are\n",
     ENOENT},
    {"DanglingLink",
     [](const Pty&, const DeviceFolder& folder) {
       folder.Link("ttyACM0", folder.Entry("gone"));
       return nullptr;
     },
     "COM1", "ttyACM0", kCreatingSerial + PortNotAvailable("COM1"),
     "stickbridge: open COM1 ({dir}/ttyACM0, {dir}/ttyUSB0, {dir}/ttyS0): No such file or directory\n"
     "stickbridge: stickbridge --list-ports lists the serial ports there are\n",
     ENOENT},
    {"InUseByAnotherLink",
     [](const Pty& pty, const DeviceFolder& folder) -> std::shared_ptr<void> {
       LinkPty(pty, folder);
       auto holder = std::make_shared<PortHolder>(folder.Path());
       EXPECT_TRUE(holder->link.IsUp());
       return holder;
     },
     "COM1", "ttyACM0", kCreatingSerial + std::string("ERROR!!!"),
     // Root passes the first holder's TIOCEXCL; the lock still keeps it out.
     // The holder is this process, which is never named as another program.
     geteuid() == 0 ? "stickbridge: flock {dir}/ttyACM0: Resource temporarily unavailable\n"
                      "stickbridge: another program has the port, often ModemManager probing a new ttyACM device\n"
                    : "stickbridge: open {dir}/ttyACM0: Device or resource busy\n"
                      "stickbridge: another program has the port, often ModemManager probing a new ttyACM device\n",
     geteuid() == 0 ? EWOULDBLOCK : EBUSY},
    {"LockedByAnotherStickbridge",
     [](const Pty& pty, const DeviceFolder& folder) -> std::shared_ptr<void> {
       LinkPty(pty, folder);
       // The lock alone, as a stickbridge of another user holds it.
       auto lock = std::make_shared<UniqueFd>(open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
       EXPECT_EQ(flock(lock->Get(), LOCK_EX | LOCK_NB), 0);
       return lock;
     },
     "COM1", "ttyACM0", kCreatingSerial + std::string("ERROR!!!"),
     "stickbridge: flock {dir}/ttyACM0: Resource temporarily unavailable\n"
     "stickbridge: another program has the port, often ModemManager probing a new ttyACM device\n",
     EWOULDBLOCK},
    {"RegularFileInsteadOfAPort",
     [](const Pty&, const DeviceFolder& folder) {
       folder.AddFile("ttyACM0", "not a terminal");
       return nullptr;
     },
     "COM1", "ttyACM0", kSerialFound + kNoSerialParameters,
     "stickbridge: tcgetattr {dir}/ttyACM0: Inappropriate ioctl for device\n", ENOTTY},
};

INSTANTIATE_TEST_SUITE_P(Cases, SerialLinkOpenFailure, ::testing::ValuesIn(kOpenFailures),
                         [](const ::testing::TestParamInfo<OpenFailure>& info) { return info.param.name; });

// A port named by its path is that device, wherever it is and whatever
// its name; a missing one is named by its path.
TEST(SerialLinkByPath, OpensTheDeviceThePathNames) {
  Pty pty;
  DeviceFolder folder;
  folder.Link("usb-Maker_Stick_42-if00", pty.SlavePath());
  for (const std::string& path : {pty.SlavePath(), folder.Entry("usb-Maker_Stick_42-if00")}) {
    ScriptedConsole console;
    LinuxSerialPort port("/nonexistent");
    SerialLink link(port, console);
    link.Open(path.c_str());
    EXPECT_TRUE(link.IsUp()) << path;
    EXPECT_EQ(console.transcript, kSerialConnected);
    EXPECT_EQ(console.errors, "");
  }
}

TEST(SerialLinkByPath, AMissingDeviceIsNotAvailableByItsPath) {
  DeviceFolder folder;
  const std::string path = folder.Entry("ttyACM9");
  ScriptedConsole console;
  LinuxSerialPort port(folder.Path());
  SerialLink link(port, console);
  link.Open(path.c_str());
  EXPECT_FALSE(link.IsUp());
  EXPECT_EQ(console.transcript,
            "Creating serial connection\nERROR: Handle was not attached. Reason: " + path + " not available.\n");
  EXPECT_EQ(console.errors, "stickbridge: open " + path +
                                ": No such file or directory\n"
                                "stickbridge: stickbridge --list-ports lists the serial ports there are\n");
  EXPECT_EQ(port.LastError().code, ENOENT);
}

// A node the user may not open: the cause names it and the permission. Root
// may open anything, so the open is made by an unprivileged user: a child
// that drops to nobody's ids when the test runs as root.
TEST(SerialLinkOpenFailureCause, ANodeWithoutPermissionIsNamedWithEacces) {
  DeviceFolder folder;
  folder.AddFile("ttyACM0");
  ASSERT_EQ(chmod(folder.Path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(folder.Entry("ttyACM0").c_str(), 0600), 0);
  const std::string seen = InChild([&]() -> std::string {
    if (geteuid() == 0 && !BecomeUser(65534)) _exit(2);
    ScriptedConsole console;
    LinuxSerialPort port(folder.Path());
    SerialLink link(port, console);
    link.Open("COM1");
    return console.transcript + "|" + console.errors + "|" + std::to_string(port.LastError().code);
  });
  EXPECT_EQ(seen,
            "Creating serial connection\nERROR!!!|stickbridge: open " + folder.Entry("ttyACM0") +
                ": Permission denied\n"
                "stickbridge: the port is for the group dialout: sudo usermod -aG dialout \"$USER\", then reboot, "
                "or `loginctl terminate-user $USER`\n|" +
                std::to_string(EACCES));
}

// The program's own terminal as its port would eat ESC, show frames on the
// screen and be left raw: it is refused before anything is set or locked,
// whether it is the controlling terminal (/dev/tty) or standard input.
struct OwnTerminal {
  const char* name;
  bool controlling;  // else standard input
  const char* cause;
};

void PrintTo(const OwnTerminal& terminal, std::ostream* out) { *out << terminal.name; }

class SerialLinkOnOwnTerminal : public ::testing::TestWithParam<OwnTerminal> {};

TEST_P(SerialLinkOnOwnTerminal, IsRefusedAndLeftAsItWas) {
  const OwnTerminal& terminal = GetParam();
  Pty pty;
  const std::string portName = terminal.controlling ? "/dev/tty" : pty.SlavePath();
  const std::string seen = InChild([&]() -> std::string {
    if (setsid() < 0) return "no session";
    if (terminal.controlling ? ioctl(pty.SlaveFd(), TIOCSCTTY, 0) != 0 : dup2(pty.SlaveFd(), STDIN_FILENO) < 0) {
      return "no terminal";
    }
    ScriptedConsole console;
    LinuxSerialPort port("/nonexistent");
    SerialLink link(port, console);
    link.Open(portName.c_str());
    return console.transcript + "|" + console.errors;
  });
  EXPECT_EQ(seen, "Creating serial connection\nERROR!!!|stickbridge: open " + portName + ": " + terminal.cause +
                      "\nstickbridge: name the controller's port; stickbridge --list-ports lists the serial ports "
                      "there are\n");
  termios after;
  ASSERT_EQ(tcgetattr(pty.SlaveFd(), &after), 0);
  EXPECT_NE(after.c_lflag & ICANON, 0u) << "the terminal was set raw";
  EXPECT_EQ(DescriptorsOpenTo(pty.SlavePath()), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialLinkOnOwnTerminal,
                         ::testing::Values(OwnTerminal{"ControllingTerminal", true,
                                                       "this is the program's own terminal"},
                                           OwnTerminal{"StandardInput", false, "this is the program's standard input"}),
                         [](const auto& info) { return std::string(info.param.name); });

// As serial terminals do, the port is left with the settings it had: a
// console or a modem behind it still works as before.
TEST_F(SerialLinkOnPty, PutsThePortsOwnSettingsBackWhenItCloses) {
  termios before;
  ASSERT_EQ(tcgetattr(pty.SlaveFd(), &before), 0);
  link.Open("COM1");
  ASSERT_TRUE(link.IsUp());
  termios during;
  ASSERT_EQ(tcgetattr(pty.SlaveFd(), &during), 0);
  ASSERT_EQ(during.c_lflag & ICANON, 0u) << "the line must have been set raw, or this test proves nothing";

  link.Close();
  termios after;
  ASSERT_EQ(tcgetattr(pty.SlaveFd(), &after), 0);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

// No termios call can be made to refuse 115200 8N1 on a pty, so this port
// refuses it at the seam and is real in everything else.
class RefusingLineSettings : public LinuxSerialPort {
 public:
  using LinuxSerialPort::LinuxSerialPort;
  bool ApplyLineSettings() override { return false; }
};

TEST(SerialLinkRefusedSettings, PrintsTheAlertAndGivesThePortBack) {
  Pty pty;
  DeviceFolder folder;
  folder.Link("ttyACM0", pty.SlavePath());
  ScriptedConsole console;
  RefusingLineSettings port(folder.Path());
  SerialLink link(port, console);

  link.Open("COM1");
  EXPECT_FALSE(link.IsUp());
  EXPECT_EQ(DescriptorsOpenTo(pty.SlavePath()), 1);
  link.Close();
  EXPECT_EQ(console.transcript, kSerialFound + "ALERT: Could not set Serial Port parameters\n");

  PortHolder next(folder.Path());
  EXPECT_TRUE(next.link.IsUp()) << "the refused port was not given back";
}

// Which device a port name reaches: the first of ttyACM, ttyUSB and ttyS
// numbered one below the COM number.
struct PortSearch {
  const char* name;
  std::vector<const char*> devices;
  const char* portName;
  const char* reached;  // nullptr when the port is not available
};

void PrintTo(const PortSearch& search, std::ostream* out) { *out << search.name; }

class PortNameSearch : public ::testing::TestWithParam<PortSearch> {};

TEST_P(PortNameSearch, OpensTheFirstDeviceOfTheFamiliesInOrder) {
  const PortSearch& search = GetParam();
  DeviceFolder folder;
  std::map<std::string, std::unique_ptr<Pty>> ptys;
  for (const char* device : search.devices) {
    ptys[device] = std::make_unique<Pty>();
    folder.Link(device, ptys[device]->SlavePath());
  }
  ScriptedConsole console;
  LinuxSerialPort port(folder.Path());
  SerialLink link(port, console);
  link.Open(search.portName);

  if (search.reached == nullptr) {
    EXPECT_FALSE(link.IsUp());
    EXPECT_EQ(console.transcript, kCreatingSerial + PortNotAvailable(search.portName));
    return;
  }
  ASSERT_TRUE(link.IsUp()) << console.transcript;
  const std::uint8_t marker = 0x5A;
  link.Send(&marker, 1);
  EXPECT_EQ(ptys.at(search.reached)->Read(1), Bytes{marker});
  // By now the byte has had its time to reach any other device too.
  for (auto& [device, pty] : ptys) {
    if (device != search.reached) {
      EXPECT_EQ(pty->ReadAvailable(), Bytes{}) << device;
    }
  }
}

const PortSearch kPortSearches[] = {
    {"AcmBeforeUsbBeforeS", {"ttyACM0", "ttyUSB0", "ttyS0"}, "COM1", "ttyACM0"},
    {"UsbBeforeS", {"ttyUSB0", "ttyS0"}, "COM1", "ttyUSB0"},
    {"SAlone", {"ttyS0"}, "COM1", "ttyS0"},
    {"NumberedOneBelow", {"ttyACM0", "ttyUSB2"}, "COM3", "ttyUSB2"},
    {"TwoDigits", {"ttyS11"}, "COM12", "ttyS11"},
    {"NoComZero", {"ttyACM0"}, "COM0", nullptr},
    {"DeviceOfTheSameNumberIsNotIt", {"ttyACM1"}, "COM1", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Cases, PortNameSearch, ::testing::ValuesIn(kPortSearches),
                         [](const ::testing::TestParamInfo<PortSearch>& info) { return info.param.name; });

// The controller simulator's own thread, pacing its answer like a USB
// adapter at the line's speed, as a bridge in another process meets it.
TEST(SerialLinkWithPacedController, GetsTheWholeAnswerToAPollAtLineSpeed) {
  ControllerSim controller;
  DeviceFolder folder;
  folder.Link("ttyACM0", controller.SlavePath());
  const Bytes reply = ControllerSim::Reply(1, -2, 3, -4, 780);
  controller.AnswerEveryPollWith(ControllerSim::Send(reply));
  controller.StartBackground(true);

  ScriptedConsole console;
  LinuxSerialPort port(folder.Path());
  SerialLink link(port, console);
  link.Open("COM1");
  ASSERT_TRUE(link.IsUp());
  link.Send(ControllerSim::kStartFrame.data(), ControllerSim::kStartFrame.size());
  link.Send(ControllerSim::kPollFrame.data(), ControllerSim::kPollFrame.size());

  Bytes got;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(2);
  while (got.size() < reply.size() && std::chrono::steady_clock::now() < deadline) {
    std::uint8_t buffer[256];
    const std::size_t count = link.Receive(buffer, sizeof buffer, 1, 0, console);
    got.insert(got.end(), buffer, buffer + count);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  controller.StopBackground();
  EXPECT_EQ(got, reply);
  // 76 bytes of 10 bits each at 115200 baud.
  EXPECT_GE(took, std::chrono::microseconds(6500));
  EXPECT_EQ(controller.StartFrames(), 1u);
  EXPECT_EQ(controller.PollFrames(), 1u);
  EXPECT_TRUE(controller.Violations().empty());
}

}  // namespace
}  // namespace stickbridge::testing
