/*
 * Builds the list of serial ports by walking the tty class folder in sysfs. An entry is kept when
 * its name is a known family plus a number, its node exists under deviceRoot and a driver serves
 * it. Each kept entry then gains its COM number, by-id name and USB texts, where it has them, and
 * the result is sorted by family and number. The two roots are parameters, so the same walk works
 * on any folder tree laid out like /dev and /sys.
 */
#include "serial/linux/port_list.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "serial/linux/port_identity.h"
#include "serial/linux/serial_port.h"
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

void DescribeUsbDevice(const fs::path& classEntry, const fs::path& sysRoot, PortListing& port) {
  // The interface (ttyACM) or the serial converter's port (ttyUSB) sits
  // below the USB device that has the ids and texts.
  const fs::path folder = UsbDeviceAbove(classEntry / "device", sysRoot);
  if (folder.empty()) return;
  port.usbIds = ReadSysAttribute(folder / "idVendor") + ":" + ReadSysAttribute(folder / "idProduct");
  port.manufacturer = ReadSysAttribute(folder / "manufacturer");
  port.product = ReadSysAttribute(folder / "product");
  port.serialNumber = ReadSysAttribute(folder / "serial");
}

std::string StableName(const fs::path& device, const fs::path& deviceRoot) {
  std::error_code error;
  // Both sides are made canonical, so a relative link such as "../../ttyACM0" compares equal to
  // the device's own path.
  const fs::path target = fs::canonical(device, error);
  if (error) return {};
  for (fs::directory_iterator entry(deviceRoot / "serial" / "by-id", error), end; !error && entry != end;
       entry.increment(error)) {
    // Kept apart from error, which the loop tests: one dangling link is skipped without ending the
    // search.
    std::error_code linkError;
    if (fs::canonical(entry->path(), linkError) == target && !linkError) return entry->path().string();
  }
  return {};
}

}  // namespace

std::vector<PortListing> ListSerialPorts(const std::string& deviceRoot, const std::string& sysRoot) {
  struct Found {
    TtyName tty;
    PortListing port;
  };
  std::vector<Found> found;
  const LinuxSerialPort opener(deviceRoot);
  std::error_code error;
  for (fs::directory_iterator entry(fs::path(sysRoot) / "class" / "tty", error), end; !error && entry != end;
       entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    const TtyName tty = ReadTtyName(name);
    const fs::path device = fs::path(deviceRoot) / name;
    std::error_code missing;
    if (tty.family < 0 || !fs::exists(device, missing) || !ServedByADriver(entry->path())) continue;
    PortListing port;
    port.name = device.string();
    // COM names count from 1 and tty numbers from 0, so number 0 is COM1, and the strict
    // comparison keeps comNumber within kHighestComNumber.
    if (tty.number < kHighestComNumber) {
      port.comNumber = static_cast<int>(tty.number + 1);
      // Number 0 of every family maps to COM1, so that name may open another family's node;
      // comOpens is set only when it does.
      const std::string opened = opener.DevicePath(ComName(port.comNumber).c_str());
      if (opened != port.name) port.comOpens = opened;
    }
    port.stableName = StableName(device, deviceRoot);
    DescribeUsbDevice(entry->path(), sysRoot, port);
    found.push_back({tty, std::move(port)});
  }
  // Directory order is arbitrary, and comparing numbers rather than names puts 2 before 10.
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
