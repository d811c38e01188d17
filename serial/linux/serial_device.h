#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace stickbridge {

// A text read from outside (a device's descriptions, a process's name) with
// every control character replaced by '?', so that it cannot steer the
// terminal it is printed on.
void MaskControlCharacters(std::string& text);

// A sysfs attribute's first line, control characters masked.
std::string ReadSysAttribute(const std::filesystem::path& file);

// Where the system keeps its device nodes and its sysfs tree; tests lay out
// folders of their own.
struct DeviceFolders {
  std::string devices = "/dev";
  std::string sys = "/sys";
};

// One serial device as the device folder and sysfs describe it: what
// --list-ports shows of it, and what tells it from any other when it comes
// back. Empty texts are not known; the USB texts are all empty for a device
// that is not on USB.
struct SerialDevice {
  std::string node;        // the path it was found or opened by
  std::string stableName;  // its /dev/serial/by-id link
  std::string usbIds;      // "vvvv:pppp"
  std::string manufacturer;
  std::string product;
  std::string serialNumber;
  std::string usbPort;    // the USB device's sysfs name, "1-1.2"
  std::string interface;  // the interface's number, "1.0"

  bool IsUsb() const { return !usbIds.empty(); }
};

// The tty class's sysfs folder, which holds a link to each tty's own.
std::filesystem::path TtyClassFolder(const DeviceFolders& folders);
// A tty's own sysfs folder, by its character device number.
std::filesystem::path TtyFolderOf(dev_t device, const DeviceFolders& folders);

// The device at node whose tty has the sysfs folder ttyFolder: its by-id
// link and, for a USB device, the USB device's ids, texts and port and the
// interface the tty is on.
SerialDevice DescribeSerialDevice(const std::string& node, const std::filesystem::path& ttyFolder,
                                  const DeviceFolders& folders);

}  // namespace stickbridge
