/*
 * Gives tests a serial line, a device folder and a sysfs tree of their own, and counts the
 * descriptors this process has open on a file or device. The pty keeps both ends open and
 * non-blocking, and its timed reads and writes wait in poll for what is left of one deadline.
 * Setup and folder changes throw when a system call fails, while the timed transfers report
 * failure through what they return. The path of a pty's slave can be linked into the device folder
 * and plugged into the sysfs tree, which finds it by device number.
 */
#include "tests/support/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace stickbridge::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Takes the reason from errno, so a call made after the failing one can change what the message
// says.
[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) Fail("posix_openpt");
  if (grantpt(master_) != 0 || unlockpt(master_) != 0) Fail("grantpt/unlockpt");
  char name[PATH_MAX];
  if (ptsname_r(master_, name, sizeof name) != 0) Fail("ptsname_r");
  slavePath_ = name;
  // Non-blocking so that no read or write of ours can hang a test.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // A program started with exec would otherwise inherit the master, and closing ours would then no
  // longer hang up the line.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  // The slave can be opened only after unlockpt. Holding it open also keeps reads of the master
  // from failing while no program has the line open.
  slave_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave_ < 0) Fail("open " + slavePath_);
}

Pty::~Pty() {
  CloseMaster();
  if (slave_ >= 0) close(slave_);
}

void Pty::CloseMaster() {
  if (master_ < 0) return;
  close(master_);
  master_ = -1;
}

std::size_t Pty::SlaveQueued() const {
  int queued = 0;
  // In cooked mode the kernel counts only finished lines here, so bytes without a newline do not
  // show. A failed query counts as nothing queued.
  if (ioctl(slave_, FIONREAD, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

bool Pty::Write(const std::uint8_t* bytes, std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t done = 0;
  while (done < count && master_ >= 0) {
    const ssize_t written = write(master_, bytes + done, count - done);
    if (written > 0) {
      done += static_cast<std::size_t>(written);
      continue;
    }
    // A full queue or a signal leads to the poll below; any other error ends the write at once.
    if (written < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd ready = {master_, POLLOUT, 0};
    if (poll(&ready, 1, MillisecondsLeft(deadline)) <= 0) return false;
  }
  return done == count;
}

bool Pty::WaitQueued(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  while (SlaveQueued() < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

bool Pty::WriteAndWait(const Bytes& bytes, std::chrono::milliseconds timeout) {
  // Taken before writing, so that older input is not mistaken for the new: with 3 bytes queued and
  // 5 written, it waits for 8. A reader draining the slave meanwhile would keep that sum from
  // being reached. The write and the wait each get the full timeout.
  const std::size_t before = SlaveQueued();
  return Write(bytes.data(), bytes.size(), timeout) && WaitQueued(before + bytes.size(), timeout);
}

Bytes Pty::ReadAvailable() {
  Bytes bytes;
  std::uint8_t chunk[4096];
  while (master_ >= 0) {
    const ssize_t count = read(master_, chunk, sizeof chunk);
    if (count <= 0) break;
    bytes.insert(bytes.end(), chunk, chunk + count);
  }
  return bytes;
}

Bytes Pty::Read(std::size_t minimum, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  Bytes bytes = ReadAvailable();
  while (bytes.size() < minimum && master_ >= 0) {
    pollfd ready = {master_, POLLIN, 0};
    if (poll(&ready, 1, MillisecondsLeft(deadline)) <= 0) break;
    const Bytes more = ReadAvailable();
    // After a hangup poll returns at once with nothing to read; without this the loop would spin.
    if (more.empty()) break;
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  return bytes;
}

DeviceFolder::DeviceFolder() {
  std::string pattern = "/tmp/stickbridge-dev-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  path_ = pattern;
}

DeviceFolder::~DeviceFolder() {
  std::error_code error;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, error);
}

void DeviceFolder::Link(const std::string& name, const std::string& target) const {
  const std::string::size_type slash = name.rfind('/');
  std::error_code error;
  // A failure here is not reported by itself; the symlink below then fails and throws.
  if (slash != std::string::npos) std::filesystem::create_directories(Entry(name.substr(0, slash)), error);
  if (symlink(target.c_str(), Entry(name).c_str()) != 0) Fail("symlink " + name);
}

void DeviceFolder::Remove(const std::string& name) const {
  if (unlink(Entry(name).c_str()) != 0) Fail("unlink " + name);
}

void DeviceFolder::AddFile(const std::string& name, const std::string& contents) const {
  const int fd = open(Entry(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Fail("create " + name);
  const bool whole = write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  close(fd);
  if (!whole) Fail("write " + name);
}

UsbSysfs::UsbSysfs() {
  char pattern[] = "/tmp/stickbridge-sysfs-XXXXXX";
  if (mkdtemp(pattern) == nullptr) Fail("mkdtemp");
  path_ = pattern;
}

UsbSysfs::~UsbSysfs() {
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

void UsbSysfs::Plug(const std::string& slavePath, const std::string& usbIds, const std::string& serial,
                    const std::string& usbPort) const {
  namespace fs = std::filesystem;
  struct stat node;
  if (stat(slavePath.c_str(), &node) != 0) Fail("stat " + slavePath);
  const fs::path device = fs::path(path_) / "devices/usb1" / usbPort;
  // For device 136:3 on port 1-1 this is devices/usb1/1-1/1-1:1.0/tty/tty3, and the link to it is
  // dev/char/136:3.
  const fs::path tty = device / (usbPort + ":1.0") / "tty" / ("tty" + std::to_string(minor(node.st_rdev)));
  fs::create_directories(tty);
  fs::create_directories(fs::path(path_) / "dev/char");
  std::ofstream(device / "idVendor") << usbIds.substr(0, 4) << "\n";
  std::ofstream(device / "idProduct") << usbIds.substr(5) << "\n";
  // An earlier adapter on the same port may have left its serial number, which must not pass to
  // one without.
  fs::remove(device / "serial");
  if (!serial.empty()) std::ofstream(device / "serial") << serial << "\n";
  const fs::path entry =
      fs::path(path_) / "dev/char" / (std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev)));
  // Creating a link fails where one exists, so the old one goes first and the same pty can be
  // plugged in again.
  fs::remove(entry);
  fs::create_symlink(tty, entry);
}

int DescriptorsOpenTo(const std::string& path) {
  char wanted[PATH_MAX];
  if (realpath(path.c_str(), wanted) == nullptr) return 0;
  int count = 0;
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(folder)) {
      char target[PATH_MAX];
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      // readlink adds no terminating zero, hence the byte kept free. The entries "." and ".." are
      // no links and are skipped.
      const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      target[length] = '\0';
      if (std::strcmp(target, wanted) == 0) ++count;
    }
    closedir(folder);
  }
  return count;
}

int DescriptorsOnDeviceOf(int fd) {
  struct stat wanted;
  if (fstat(fd, &wanted) != 0 || !S_ISCHR(wanted.st_mode)) return 0;
  int count = 0;
  if (DIR* folder = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(folder)) {
      struct stat status;
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      // stat follows the link to the open file itself, so the device number is found even when its
      // path no longer exists.
      if (stat(link.c_str(), &status) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == wanted.st_rdev) ++count;
    }
    closedir(folder);
  }
  return count;
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, which poll would take as waiting forever. Part of a millisecond is dropped, so
  // 0.4 ms left gives 0.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace stickbridge::testing
