#pragma once

#include <string>
#include <vector>

#include "serial/port_list.h"

namespace stickbridge {

// The ttyACM, ttyUSB and ttyS devices under deviceRoot that a driver serves,
// as sysfs under sysRoot describes them, in the order COMn tries them. A
// ttyS whose 8250 port has no UART behind it is left out.
std::vector<PortListing> ListSerialPorts(const std::string& deviceRoot, const std::string& sysRoot);

}  // namespace stickbridge
