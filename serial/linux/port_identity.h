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

// The USB device (the folder with idVendor) above a device's sysfs folder,
// within sysRoot; empty for a device that is not on USB.
std::filesystem::path UsbDeviceAbove(const std::filesystem::path& folder, const std::filesystem::path& sysRoot);

// What tells the device a port was first opened on from any other, so that
// a reconnect opens that device again and no other: its /dev/serial/by-id
// name when it has one; else, for a USB device, its ids and serial number,
// its interface and the USB port it is plugged into; else the node it was
// opened as.
struct PortIdentity {
  std::string stableName;
  std::string usbIds;        // "vvvv:pppp"
  std::string serialNumber;  // may be empty
  std::string usbPort;       // the USB device's sysfs name, "1-1.2"
  std::string interface;     // the interface's number, "1.0"
  std::string node;

  bool IsSet() const { return !node.empty(); }
  bool IsUsb() const { return !usbIds.empty(); }
  // The same USB device: ids, serial number and interface alike; one
  // without a serial number is told from its twin only by its USB port.
  bool SameUsbDevice(const PortIdentity& other) const;
  // "/dev/serial/by-id/usb-Maker_Stick_42-if00", "USB 1209:5342 serial "42",
  // interface 1.0" or the node.
  std::string Describe() const;
};

// The identity of device (a character device number) opened as node,
// looked up under the device folder and sysRoot.
PortIdentity IdentifyPort(const std::string& node, dev_t device, const std::string& deviceFolder,
                          const std::string& sysRoot);

// The node under deviceFolder that is the identified device now: its by-id
// name, the ttyACM or ttyUSB node of the same USB device, or the node it
// was; empty while there is none.
std::string FindIdentifiedPort(const PortIdentity& identity, const std::string& deviceFolder,
                               const std::string& sysRoot);

}  // namespace stickbridge
