/*
 * Builds the port list's text: an unindented line for each port, then indented lines for its
 * details, each left out when its text is empty.
 */
#include "serial/port_list.h"

namespace stickbridge {

namespace {

std::string ComLine(const PortListing& port) {
  const std::string com = "COM" + std::to_string(port.comNumber);
  // With comNumber 1 and comOpens "/dev/ttyACM0", a port /dev/ttyS0 gets "(COM1 opens
  // /dev/ttyACM0)" after its name.
  if (port.comOpens.empty()) return "  " + com;
  return "  (" + com + " opens " + port.comOpens + ")";
}

std::string UsbLine(const PortListing& port) {
  std::string line = "    USB " + port.usbIds;
  if (!port.manufacturer.empty()) line += ", maker \"" + port.manufacturer + "\"";
  if (!port.product.empty()) line += ", product \"" + port.product + "\"";
  if (!port.serialNumber.empty()) line += ", serial \"" + port.serialNumber + "\"";
  return line + "\n";
}

}  // namespace

std::string FormatPortList(const std::vector<PortListing>& ports) {
  if (ports.empty()) return "No serial ports found.\n";
  std::string text;
  for (const PortListing& port : ports) {
    text += port.name;
    // A name shorter than three characters just compares unequal here, without throwing.
    if (port.comNumber > 0 && port.name.compare(0, 3, "COM") != 0) text += ComLine(port);
    if (!port.deviceName.empty()) text += "  " + port.deviceName;
    text += "\n";
    if (!port.stableName.empty()) text += "    " + port.stableName + "\n";
    if (!port.friendlyName.empty()) text += "    " + port.friendlyName + "\n";
    // Maker, product and serial number appear only when usbIds is set.
    if (!port.usbIds.empty()) text += UsbLine(port);
  }
  return text;
}

}  // namespace stickbridge
