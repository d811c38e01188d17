#include "serial/linux/port_list.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "serial/linux/port_finder.h"
#include "serial/linux/serial_device.h"
#include "serial/port_name.h"

namespace stickbridge {

namespace fs = std::filesystem;

namespace {

// family is an index into kComFamilies, and also the first sort key; -1 means the name belongs to
// no family.
struct TtyName {
  int family = -1;
  long number = -1;
};

TtyName ReadTtyName(const std::string& name) {
  for (int family = 0; family < static_cast<int>(std::size(kComFamilies)); ++family) {
    const std::string prefix = kComFamilies[family];
    // At least one and at most six digits may follow the prefix; with the digit check below, this
    // means std::stol can neither throw nor overflow.
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size() || name.size() > prefix.size() + 6)
      continue;
    if (!std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    return {family, std::stol(name.substr(prefix.size()))};
  }
  return {};
}

// A device with no driver bound is none. 8250 ports exist for every
// configured number whether a UART is behind them or not; the serial core
// says type "0" (PORT_UNKNOWN) for those without one, and binds them to its
// own "port" driver on newer kernels, to serial8250 on older ones.
bool ServedByADriver(const fs::path& classEntry) {
  std::error_code error;
  // A missing type attribute reads as empty and passes; only a literal "0" rules the port out.
  return fs::exists(classEntry / "device" / "driver", error) && ReadSysAttribute(classEntry / "type") != "0";
}

// What --list-ports shows of a device.
PortListing Listing(const SerialDevice& device) {
  PortListing port;
  port.name = device.node;
  port.stableName = device.stableName;
  port.usbIds = device.usbIds;
  port.manufacturer = device.manufacturer;
  port.product = device.product;
  port.serialNumber = device.serialNumber;
  return port;
}

// The COMn that opens the device, or the one it would be that opens another.
void AddComName(const TtyName& tty, const PortFinder& finder, PortListing& port) {
  if (tty.number >= kHighestComNumber) return;
  port.comNumber = static_cast<int>(tty.number + 1);
  const std::string opened = finder.DevicePath(ComName(port.comNumber).c_str());
  if (opened != port.name) port.comOpens = opened;
}

}  // namespace

std::vector<PortListing> ListSerialPorts(const std::string& deviceRoot, const std::string& sysRoot) {
  struct Found {
    TtyName tty;
    PortListing port;
  };
  std::vector<Found> found;
  const PortFinder finder({deviceRoot, sysRoot});
  std::error_code error;
  for (fs::directory_iterator entry(TtyClassFolder(finder.Folders()), error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const TtyName tty = ReadTtyName(name);
    const fs::path device = fs::path(deviceRoot) / name;
    std::error_code missing;
    if (tty.family < 0 || !fs::exists(device, missing) || !ServedByADriver(entry->path())) continue;
    PortListing port = Listing(DescribeSerialDevice(device.string(), entry->path(), finder.Folders()));
    AddComName(tty, finder, port);
    found.push_back({tty, std::move(port)});
  }
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return a.tty.family != b.tty.family ? a.tty.family < b.tty.family : a.tty.number < b.tty.number;
  });
  std::vector<PortListing> ports;
  for (Found& each : found) ports.push_back(std::move(each.port));
  return ports;
}

std::vector<PortListing> ListSerialPorts() { return ListSerialPorts("/dev", "/sys"); }

bool PortNamesMayBePaths() { return true; }

}  // namespace stickbridge
