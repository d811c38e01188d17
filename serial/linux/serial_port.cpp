#include "serial/linux/serial_port.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/linux/errno_error.h"
#include "serial/linux/port_holders.h"

namespace stickbridge {

namespace {

// The device families a port number can stand for, in the order they are tried.
constexpr const char* kFamilies[] = {"ttyACM", "ttyUSB", "ttyS"};

// The n of "COMn", or 0 when the name is not of that form.
long PortNumber(const char* portName) {
  if (std::strncmp(portName, "COM", 3) != 0 || portName[3] < '1' || portName[3] > '9') return 0;
  char* end = nullptr;
  const long number = std::strtol(portName + 3, &end, 10);
  return *end == '\0' ? number : 0;
}

}  // namespace

std::string PosixSerialPort::DevicePath(const char* portName) const {
  struct stat status;
  if (portName[0] == '/') return stat(portName, &status) == 0 ? portName : "";
  const long number = PortNumber(portName);
  if (number < 1) return {};
  for (const char* family : kFamilies) {
    std::string path = deviceFolder_ + "/" + family + std::to_string(number - 1);
    if (stat(path.c_str(), &status) == 0) return path;
  }
  return {};
}

// Names the candidates a port name stands for, for a cause that says what was tried.
std::string PosixSerialPort::Candidates(const char* portName) const {
  const long number = PortNumber(portName);
  std::string names = portName;
  if (number < 1) return names;
  const char* separator = " (";
  for (const char* family : kFamilies) {
    names += separator + deviceFolder_ + "/" + family + std::to_string(number - 1);
    separator = ", ";
  }
  return names + ")";
}

bool PosixSerialPort::Fail(const char* call, int code) {
  lastError_ = ErrnoError(call, path_, code);
  lastError_.remedy = PortOpenRemedy(path_, code);
  return false;
}

SerialPort::OpenResult PosixSerialPort::OpenExclusive(const char* portName) {
  ClosePort();
  path_ = DevicePath(portName);
  if (path_.empty()) {
    lastError_ = ErrnoError("open", Candidates(portName), ENOENT);
    lastError_.remedy = PortOpenRemedy(path_, ENOENT);
    return OpenResult::NotFound;
  }
  // Non-blocking, so that neither a missing carrier at open nor a line that
  // stops draining can ever hold up the poll cycle.
  fd_.Reset(open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd_.IsOpen()) {
    const int code = errno;
    Fail("open", code);
    return code == ENOENT ? OpenResult::NotFound : OpenResult::Failed;
  }
  // TIOCEXCL keeps other programs out, but not root; the lock also keeps out
  // a second stickbridge whoever runs it. Something that is no terminal
  // opens here and is refused when its line settings are read.
  if (ioctl(fd_.Get(), TIOCEXCL) != 0 && errno != ENOTTY) {
    Fail("ioctl(TIOCEXCL)", errno);
    fd_.Reset();
    return OpenResult::Failed;
  }
  if (flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
    Fail("flock", errno);
    fd_.Reset();
    return OpenResult::Failed;
  }
  openNotice_ = SharedPortNotice(path_);
  return OpenResult::Opened;
}

bool PosixSerialPort::ReadSettings() { return tcgetattr(fd_.Get(), &settings_) == 0 || Fail("tcgetattr", errno); }

bool PosixSerialPort::ApplyLineSettings() {
  termios line = settings_;
  // Raw: no echo, no line editing, no CR/LF translation, no signals from
  // bytes, and no XON/XOFF in either direction, so every byte value passes.
  cfmakeraw(&line);
  line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  line.c_cflag |= CS8 | CLOCAL | CREAD;
  line.c_cc[VMIN] = 0;
  line.c_cc[VTIME] = 0;
  if (cfsetispeed(&line, B115200) != 0 || cfsetospeed(&line, B115200) != 0) return Fail("cfsetspeed", errno);
  return tcsetattr(fd_.Get(), TCSANOW, &line) == 0 || Fail("tcsetattr", errno);
}

// A full line takes only part of a frame. Its rest goes out first on the
// next write, and no new frame is begun before it has, so the controller
// never sees a frame torn and every later one shifted.
bool PosixSerialPort::Write(const std::uint8_t* bytes, std::size_t count) {
  if (unsentCount_ > 0) {
    const ssize_t written = write(fd_.Get(), unsent_, unsentCount_);
    if (written < 0) return false;
    const auto taken = static_cast<std::size_t>(written);
    std::memmove(unsent_, unsent_ + taken, unsentCount_ - taken);
    unsentCount_ -= taken;
    if (unsentCount_ > 0) return false;
  }
  const ssize_t written = write(fd_.Get(), bytes, count);
  if (written < 0) return false;
  const std::size_t rest = count - static_cast<std::size_t>(written);
  if (rest > 0 && rest <= sizeof unsent_) {
    std::memcpy(unsent_, bytes + written, rest);
    unsentCount_ = rest;
  }
  return true;
}

// A failed write leaves no error state behind on a POSIX port to clear.
void PosixSerialPort::ClearError() {}

std::size_t PosixSerialPort::QueuedCount() {
  int queued = 0;
  if (ioctl(fd_.Get(), FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

long PosixSerialPort::Read(std::uint8_t* buffer, std::size_t count) {
  return static_cast<long>(read(fd_.Get(), buffer, count));
}

void PosixSerialPort::ClosePort() {
  if (!fd_.IsOpen()) return;
  ioctl(fd_.Get(), TIOCNXCL);
  fd_.Reset();
  unsentCount_ = 0;
}

}  // namespace stickbridge
