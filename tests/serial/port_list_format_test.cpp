/*
 * Pins the exact text FormatPortList makes of PortListing records filled in by hand, down to the
 * spaces and the order of the lines, so no real port or device folder is needed.
 */
#include <gtest/gtest.h>

#include "serial/port_list.h"

namespace stickbridge {
namespace {

TEST(PortListFormat, NoPortIsOneLine) { EXPECT_EQ(FormatPortList({}), "No serial ports found.\n"); }

TEST(PortListFormat, EachPortIsALineWithItsComNameAndWhatIsKnownBelowIt) {
  std::vector<PortListing> ports(4);
  ports[0].name = "/dev/ttyACM0";
  ports[0].comNumber = 1;
  ports[0].stableName = "/dev/serial/by-id/usb-Maker_Stick_42-if00";
  ports[0].usbIds = "1209:5342";
  ports[0].manufacturer = "Maker";
  ports[0].product = "Stick";
  ports[0].serialNumber = "42";
  // A USB converter without texts of its own, shadowed for COM1.
  ports[1].name = "/dev/ttyUSB0";
  ports[1].comNumber = 1;
  // Both this port and the first have number 1, but COM1 opens the first, so the line says which
  // path that name opens.
  ports[1].comOpens = "/dev/ttyACM0";
  ports[1].usbIds = "0403:6001";
  ports[2].name = "/dev/ttyS1";
  // With no stable name or USB ids set, no indented line follows this port.
  ports[2].comNumber = 2;
  // Windows: the COM name is the name.
  ports[3].name = "COM7";
  ports[3].comNumber = 7;
  ports[3].deviceName = "\\Device\\Serial0";
  EXPECT_EQ(FormatPortList(ports),
            "/dev/ttyACM0  COM1\n"
            "    /dev/serial/by-id/usb-Maker_Stick_42-if00\n"
            "    USB 1209:5342, maker \"Maker\", product \"Stick\", serial \"42\"\n"
            "/dev/ttyUSB0  (COM1 opens /dev/ttyACM0)\n"
            "    USB 0403:6001\n"
            "/dev/ttyS1  COM2\n"
            "COM7  \\Device\\Serial0\n");
}

}  // namespace
}  // namespace stickbridge
