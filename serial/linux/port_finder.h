#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "serial/linux/serial_device.h"

namespace stickbridge {

// The device families a "COMn" stands for, in the order they are tried:
// the device numbered n-1 of each.
inline constexpr const char* kComFamilies[] = {"ttyACM", "ttyUSB", "ttyS"};

// Which device a port name stands for, at the first open and when the
// device comes back. "COMn" is the first of ttyACM{n-1}, ttyUSB{n-1} and
// ttyS{n-1} that exists in the device folder, so the usual USB controller
// on ttyACM0 is COM1; a path names its device directly.
//
// Once a name has set up a port, a return to it looks for that device: a
// path is that path again, and COMn only the device it first stood for,
// whatever COMn stands for by then.
class PortFinder {
 public:
  explicit PortFinder(DeviceFolders folders = {}) : folders_(std::move(folders)) {}

  const DeviceFolders& Folders() const { return folders_; }

  // The device a port name stands for now: a name starting with '/' is the
  // device's path itself. Empty when none exists.
  std::string DevicePath(const char* portName) const;
  // The devices the name stands for, for a cause that says what was tried.
  std::string Candidates(const char* portName) const;

  // Notes the device a name set up a port on, described as it is now: what
  // a return to the name looks for from then on.
  void SetUp(const char* portName, const std::string& node, dev_t device);
  // Whether the name has set up a port.
  bool Knows(const char* portName) const { return !setUp_.node.empty() && setUpName_ == portName; }
  // Where the device the name set up is now: its by-id name, the ttyACM or
  // ttyUSB node of the same USB device, or the node it was; empty while it
  // is not there.
  std::string ReturnedDevicePath(const char* portName) const;
  // Which device a return to the name set up last waits for, when its name
  // alone does not say; empty for nothing to add.
  std::string AwaitedDevice() const;

 private:
  std::string FindSetUpDevice() const;

  const DeviceFolders folders_;
  std::string setUpName_;
  SerialDevice setUp_;
};

}  // namespace stickbridge
