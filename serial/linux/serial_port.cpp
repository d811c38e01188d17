#include "serial/linux/serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/linux/errno_error.h"
#include "serial/linux/port_holders.h"

namespace stickbridge {

namespace {

// An FTDI adapter hands on the short last packet of a reply only when its
// latency timer runs out: after 16 ms, or 1 ms in the driver's low-latency
// mode. A driver without the mode (a pty, a CDC-ACM device) refuses it, and
// the port works as well without it.
void AskForLowLatency(int fd) {
  serial_struct serial = {};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY) != 0) return;
  serial.flags |= ASYNC_LOW_LATENCY;
  ioctl(fd, TIOCSSERIAL, &serial);
}

}  // namespace

bool LinuxSerialPort::Fail(const char* call, int code) {
  failure_.Note(call, code);
  openingFailed_ = true;
  return false;
}

const SystemError& LinuxSerialPort::LastError() const {
  return failure_.Cause([this](const char* call, long code) {
    SystemError cause = ErrnoError(call, path_, static_cast<int>(code));
    if (openingFailed_) cause.remedy = PortOpenRemedy(path_, static_cast<int>(code));
    return cause;
  });
}

// The program's own terminal as its port would have its ESC eaten by the
// port's reads, frames printed on the screen and the terminal left raw.
bool LinuxSerialPort::RefuseOwnTerminal() {
  const pid_t session = tcgetsid(fd_.Get());
  struct stat port, input;
  const bool controlling = session != -1 && session == getsid(0);
  const bool standardInput = fstat(fd_.Get(), &port) == 0 && fstat(STDIN_FILENO, &input) == 0 &&
                             S_ISCHR(port.st_mode) && S_ISCHR(input.st_mode) && port.st_rdev == input.st_rdev;
  if (!controlling && !standardInput) return false;
  failure_.Keep({"open", path_, EBUSY,
                 controlling ? "this is the program's own terminal" : "this is the program's standard input",
                 "name the controller's port; stickbridge --list-ports lists the serial ports there are"});
  fd_.Reset();
  return true;
}

// Another process with the port open would take the controller's replies.
// Asked for at the start, it is used all the same and named; a device that
// comes back is left alone until the other has let it go.
bool LinuxSerialPort::RefuseHeldPort() {
  const std::vector<PortHolder> holders = FindOtherHolders(path_);
  if (holders.empty()) return false;
  NoteHeld(holders);
  Fail("open", EBUSY);
  ClosePort();
  return true;
}

SerialPort::OpenResult LinuxSerialPort::Open(const char* portName, bool returning) {
  ClosePort();
  refusalNotice_.clear();
  openingName_ = portName;
  returning_ = returning;
  path_ = returning_ ? finder_.ReturnedDevicePath(portName) : finder_.DevicePath(portName);
  if (path_.empty()) {
    SystemError cause = ErrnoError("open", finder_.Candidates(portName), ENOENT);
    cause.remedy = PortOpenRemedy(path_, ENOENT);
    failure_.Keep(std::move(cause));
    return OpenResult::NotFound;
  }
  // Non-blocking, so that neither a missing carrier at open nor a line that
  // stops draining can ever hold up the poll cycle.
  fd_.Reset(open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd_.IsOpen()) {
    const int code = errno;
    Fail("open", code);
    if (returning_ && code == EBUSY) NoteHeld(FindOtherHolders(path_));
    return code == ENOENT ? OpenResult::NotFound : OpenResult::Failed;
  }
  return TakeDevice();
}

void LinuxSerialPort::NoteHeld(const std::vector<PortHolder>& holders) {
  refusalNotice_ = heldNotices_.LeftTo(path_, holders);
}

// The device is open: it is given back when it is the program's own
// terminal, when it cannot be had alone, and on a return when another
// process has it; else it is the port's.
SerialPort::OpenResult LinuxSerialPort::TakeDevice() {
  if (RefuseOwnTerminal()) return OpenResult::Failed;
  // TIOCEXCL keeps other programs out, but not root; the lock also keeps out
  // a second stickbridge whoever runs it. Something that is no terminal
  // opens here and is refused when its line settings are read.
  if (ioctl(fd_.Get(), TIOCEXCL) != 0 && errno != ENOTTY) {
    Fail("ioctl(TIOCEXCL)", errno);
    fd_.Reset();
    return OpenResult::Failed;
  }
  if (flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    Fail("flock", code);
    fd_.Reset();
    if (returning_ && code == EWOULDBLOCK) NoteHeld(FindOtherHolders(path_));
    return OpenResult::Failed;
  }
  if (returning_ && RefuseHeldPort()) return OpenResult::Failed;
  AskForLowLatency(fd_.Get());
  openNotice_ = returning_ ? heldNotices_.Taken(path_) : SharedPortNotice(path_);
  return OpenResult::Opened;
}

bool LinuxSerialPort::ReadSettings() {
  settingsRead_ = tcgetattr(fd_.Get(), &settings_) == 0;
  return settingsRead_ || Fail("tcgetattr", errno);
}

bool LinuxSerialPort::ApplyLineSettings() {
  termios line = settings_;
  // Raw: no echo, no line editing, no CR/LF translation, no signals from
  // bytes, and no XON/XOFF in either direction, so every byte value passes.
  cfmakeraw(&line);
  line.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // No RTS/CTS flow control either, which an earlier program may have left
  // on: a controller that does not drive CTS would never get a frame.
  line.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  line.c_cflag |= CS8 | CLOCAL | CREAD;
  line.c_cc[VMIN] = 0;
  line.c_cc[VTIME] = 0;
  if (cfsetispeed(&line, B115200) != 0 || cfsetospeed(&line, B115200) != 0) return Fail("cfsetspeed", errno);
  if (tcsetattr(fd_.Get(), TCSANOW, &line) != 0) return Fail("tcsetattr", errno);
  // DTR and RTS up, as a serial terminal has them: many USB controllers
  // send nothing until the host raises DTR. A line without modem lines (a
  // pty) refuses, which changes nothing.
  const int modemLines = TIOCM_DTR | TIOCM_RTS;
  ioctl(fd_.Get(), TIOCMBIS, &modemLines);
  if (!returning_) NoteSetUp();
  return true;
}

// The line is up: what the name reached is what a return to it looks for.
void LinuxSerialPort::NoteSetUp() {
  struct stat device = {};
  fstat(fd_.Get(), &device);
  finder_.SetUp(openingName_.c_str(), path_, device.st_rdev);
}

// A device that is unplugged, or a pty whose far side hung up, is hung up
// on our side too: from then on every write and ioctl fails with EIO, and
// a read returns 0 as at the end of a file. ENXIO and ENODEV are what some
// USB serial drivers give while the device is going away. Anything else
// (EAGAIN of a full line, EINTR) may mend.
bool LinuxSerialPort::NoteFailure(const char* call, int code) {
  lastCall_ = code == EIO || code == ENXIO || code == ENODEV ? CallResult::DeviceGone : CallResult::PassingFailure;
  failure_.Note(call, code);
  openingFailed_ = false;
  return false;
}

std::size_t LinuxSerialPort::Write(const std::uint8_t* bytes, std::size_t count) {
  const ssize_t written = write(fd_.Get(), bytes, count);
  if (written < 0) {
    NoteFailure("write", errno);
    return 0;
  }
  NoteDone();
  return static_cast<std::size_t>(written);
}

// A failed write leaves no error state behind on a tty to clear.
void LinuxSerialPort::ClearError() {}

std::size_t LinuxSerialPort::QueuedCount() {
  int queued = 0;
  if (ioctl(fd_.Get(), FIONREAD, &queued) != 0) {
    NoteFailure("ioctl(FIONREAD)", errno);
    return 0;
  }
  NoteDone();
  return queued > 0 ? static_cast<std::size_t>(queued) : 0;
}

// A read that finds nothing returns 0 on a raw line, and so does every read
// on a line that has hung up, which only the line's poll tells apart. A
// hang-up that a poll reports carries no errno of its own: it is kept as
// the EIO that every write and ioctl on the line gives from then on, with
// the poll and its event as the call.
long LinuxSerialPort::Read(std::uint8_t* buffer, std::size_t count) {
  const ssize_t received = read(fd_.Get(), buffer, count);
  if (received < 0) {
    NoteFailure("read", errno);
  } else if (received == 0 && count > 0 && HungUp()) {
    NoteFailure("poll(POLLHUP)", EIO);
  } else {
    NoteDone();
  }
  return static_cast<long>(received);
}

// A line that has hung up never waits again, so the wait says so itself
// rather than leave it to a query that may still succeed. A signal ends the
// wait early and changes nothing.
bool LinuxSerialPort::AwaitBytes(int timeoutMicroseconds) {
  pollfd line = {fd_.Get(), POLLIN, 0};
  const timespec timeout = {timeoutMicroseconds / 1000000, static_cast<long>(timeoutMicroseconds % 1000000) * 1000L};
  const bool ready = ppoll(&line, 1, &timeout, nullptr) == 1;
  if (ready && (line.revents & POLLHUP) != 0) return !NoteFailure("ppoll(POLLHUP)", EIO);
  NoteDone();
  return ready;
}

bool LinuxSerialPort::HungUp() const {
  pollfd line = {fd_.Get(), 0, 0};
  return poll(&line, 1, 0) == 1 && (line.revents & POLLHUP) != 0;
}

// The port gets back the settings it had, as serial terminals leave it; a
// device that is gone refuses, which changes nothing.
void LinuxSerialPort::ClosePort() {
  if (!fd_.IsOpen()) return;
  if (settingsRead_) tcsetattr(fd_.Get(), TCSANOW, &settings_);
  settingsRead_ = false;
  ioctl(fd_.Get(), TIOCNXCL);
  fd_.Reset();
}

}  // namespace stickbridge
