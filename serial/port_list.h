#pragma once

#include <string>
#include <vector>

namespace stickbridge {

// One serial port as --list-ports shows it: enough to pick the controller's
// port from the list alone. Empty texts are not known.
struct PortListing {
  // What --port takes for it: a device path on Linux, COMn on Windows.
  std::string name;
  // The n of the COMn (the dialogue's answer) that stands for it; 0 for none.
  int comNumber = 0;
  // The device COMn opens instead, when another device comes first.
  std::string comOpens;
  // The system's own name for the device (Windows: \Device\...).
  std::string deviceName;
  // A name that stays the same from plug to plug (/dev/serial/by-id).
  std::string stableName;
  // The name Windows' Device Manager shows for it.
  std::string friendlyName;
  // For a USB device: "vvvv:pppp" and the device's own descriptions.
  std::string usbIds;
  std::string manufacturer;
  std::string product;
  std::string serialNumber;
};

// A block of lines per port, or one line saying there is none.
std::string FormatPortList(const std::vector<PortListing>& ports);

// The serial ports this machine has now. Each platform defines it in its
// serial/<platform>/port_list.cpp.
std::vector<PortListing> ListSerialPorts();

// True where --port may name a device by its path.
bool PortNamesMayBePaths();

}  // namespace stickbridge
