#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace stickbridge::testing {

// The milliseconds from now to the deadline, for poll(); 0 once it has passed.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline);

// A pseudo-terminal pair standing in for a USB serial adapter. The master
// side is ours; the program opens the slave by its path. We also hold a
// slave descriptor of our own, opened before the program's, to read back the
// line settings the program applied and to see how much input is queued for
// it. The line is left in the kernel's default (cooked) mode, so a program
// that forgets to make it raw gets its bytes mangled, as on a real port.
class Pty {
 public:
  // Throws std::runtime_error when no pty can be had.
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& SlavePath() const { return slavePath_; }
  int MasterFd() const { return master_; }
  int SlaveFd() const { return slave_; }
  bool MasterOpen() const { return master_ >= 0; }

  // Hangs the line up, as when the adapter is pulled out.
  void CloseMaster();

  // Bytes waiting in the slave's input queue, as its reader sees them.
  std::size_t SlaveQueued() const;

  // Writes to the slave's input and waits until all of it can be read
  // there: the kernel hands master writes over asynchronously. False when
  // the write failed or the bytes did not all show within the timeout.
  bool WriteAndWait(const Bytes& bytes, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  // Writes without waiting; false when not all was written in time.
  bool Write(const std::uint8_t* bytes, std::size_t count,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  // Waits until at least count bytes are queued for the slave's reader.
  bool WaitQueued(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000)) const;

  // Reads what the slave side sent: waits up to timeout for at least
  // minimum bytes, and returns whatever came (possibly fewer).
  Bytes Read(std::size_t minimum, std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  // Reads what has already arrived, without waiting.
  Bytes ReadAvailable();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

// A device folder of the test's own, in which port names get the devices
// the test gives them. Removed with everything in it at the end.
class DeviceFolder {
 public:
  DeviceFolder();
  ~DeviceFolder();
  DeviceFolder(const DeviceFolder&) = delete;
  DeviceFolder& operator=(const DeviceFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string Entry(const std::string& name) const { return path_ + "/" + name; }
  // name may lie in a folder of its own ("serial/by-id/..."), made as needed.
  void Link(const std::string& name, const std::string& target) const;
  void Remove(const std::string& name) const;
  void AddFile(const std::string& name, const std::string& contents = "") const;

 private:
  std::string path_;
};

// A sysfs tree of the test's own in which ptys stand for USB serial
// adapters, as the kernel lays them out: /sys/dev/char/MAJOR:MINOR of a
// pty leads to a tty below interface 1.0 of a USB device. Removed at the end.
class UsbSysfs {
 public:
  UsbSysfs();
  ~UsbSysfs();
  UsbSysfs(const UsbSysfs&) = delete;
  UsbSysfs& operator=(const UsbSysfs&) = delete;

  const std::string& Path() const { return path_; }
  // The pty at slavePath becomes the adapter with these ids ("vvvv:pppp")
  // and serial number (none when empty), plugged into USB port usbPort.
  void Plug(const std::string& slavePath, const std::string& usbIds, const std::string& serial,
            const std::string& usbPort = "1-1") const;

 private:
  std::string path_;
};

// How many of this process's descriptors refer to the given file.
int DescriptorsOpenTo(const std::string& path);
// How many of this process's descriptors refer to the device that fd is
// open on, fd included; it still counts a pty whose node is gone.
int DescriptorsOnDeviceOf(int fd);

}  // namespace stickbridge::testing
