/*
 * Works out what tells one serial device from another, and finds that device again after it has
 * been away. IdentifyPort fills a PortIdentity from two separate lookups, the by-id links under
 * the device folder and the USB attributes in sysfs. FindIdentifiedPort later takes that identity
 * and picks its search by which fields are filled: the by-id name, then the plain node, then a
 * comparison with freshly identified nodes. Failed lookups leave fields empty and raise no error,
 * so emptiness carries meaning throughout.
 */
#include "serial/linux/port_identity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <system_error>

namespace stickbridge {

namespace fs = std::filesystem;

void MaskControlCharacters(std::string& text) {
  for (char& c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; the
    // cast keeps UTF-8 letters intact.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
}

std::string ReadSysAttribute(const fs::path& file) {
  // A file that cannot be opened yields an empty line, so a device without a serial attribute gets
  // an empty serialNumber.
  std::ifstream input(file);
  std::string line;
  std::getline(input, line);
  MaskControlCharacters(line);
  return line;
}

fs::path UsbDeviceAbove(const fs::path& folder, const fs::path& sysRoot) {
  std::error_code error;
  const fs::path root = fs::weakly_canonical(sysRoot, error);
  // Symlinks are resolved first because parent_path only cuts text: the climb must follow the real
  // device tree, not the folder holding the link.
  fs::path at = fs::canonical(folder, error);
  // From the tty itself up: its class folder, the converter's port
  // (ttyUSB only), the USB interface, then the USB device.
  for (int level = 0; !error && level < 5 && at != root && at.has_relative_path(); ++level) {
    if (fs::exists(at / "idVendor", error)) return at;
    at = at.parent_path();
  }
  return {};
}

namespace {

// The /dev/serial/by-id link under deviceFolder that leads to device.
std::string StableNameOf(dev_t device, const std::string& deviceFolder) {
  std::error_code error;
  for (fs::directory_iterator entry(fs::path(deviceFolder) / "serial" / "by-id", error), end; !error && entry != end;
       entry.increment(error)) {
    struct stat status;
    // stat follows the link to the node, whose st_rdev is the device it stands for; st_dev would
    // be the file system it lies on.
    if (stat(entry->path().c_str(), &status) == 0 && S_ISCHR(status.st_mode) && status.st_rdev == device) {
      return entry->path().string();
    }
  }
  return {};
}

// The USB part of the identity of a character device, from its sysfs folder.
void DescribeUsb(dev_t device, const std::string& sysRoot, PortIdentity& identity) {
  const fs::path classFolder =
      fs::path(sysRoot) / "dev" / "char" / (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
  std::error_code error;
  const fs::path tty = fs::canonical(classFolder, error);
  if (error) return;
  const fs::path usbDevice = UsbDeviceAbove(tty, sysRoot);
  if (usbDevice.empty()) return;
  identity.usbIds = ReadSysAttribute(usbDevice / "idVendor") + ":" + ReadSysAttribute(usbDevice / "idProduct");
  identity.serialNumber = ReadSysAttribute(usbDevice / "serial");
  identity.usbPort = usbDevice.filename().string();
  // The interface folder, "1-1.2:1.0", is the first step below the device.
  const std::string below = tty.lexically_relative(usbDevice).begin()->string();
  // "1-1.2:1.0" is cut to "1.0", which stays the same when the device moves to another USB port.
  const std::size_t colon = below.find(':');
  identity.interface = colon == std::string::npos ? below : below.substr(colon + 1);
}

}  // namespace

bool PortIdentity::SameUsbDevice(const PortIdentity& other) const {
  // With a serial number the device matches in whichever USB port it returns; without one, usbPort
  // must agree too. IsUsb keeps two identities with no USB fields from matching on empty strings.
  return IsUsb() && usbIds == other.usbIds && serialNumber == other.serialNumber && interface == other.interface &&
         (!serialNumber.empty() || usbPort == other.usbPort);
}

std::string PortIdentity::Describe() const {
  if (!stableName.empty()) return stableName;
  if (!IsUsb()) return node;
  std::string text = "USB " + usbIds;
  text += serialNumber.empty() ? " in USB port " + usbPort : " serial \"" + serialNumber + "\"";
  return text + ", interface " + interface;
}

PortIdentity IdentifyPort(const std::string& node, dev_t device, const std::string& deviceFolder,
                          const std::string& sysRoot) {
  PortIdentity identity;
  identity.node = node;
  identity.stableName = StableNameOf(device, deviceFolder);
  DescribeUsb(device, sysRoot, identity);
  return identity;
}

std::string FindIdentifiedPort(const PortIdentity& identity, const std::string& deviceFolder,
                               const std::string& sysRoot) {
  struct stat status;
  // A by-id name decides alone: while its link is missing or dangling the result is empty, and the
  // nodes are not searched.
  if (!identity.stableName.empty()) return stat(identity.stableName.c_str(), &status) == 0 ? identity.stableName : "";
  if (!identity.IsUsb()) return stat(identity.node.c_str(), &status) == 0 ? identity.node : "";
  // Without udev's names, the USB device is sought among the nodes a USB
  // serial device gets: it may come back under another number.
  std::error_code error;
  for (fs::directory_iterator entry(deviceFolder, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.rfind("ttyACM", 0) != 0 && name.rfind("ttyUSB", 0) != 0) continue;
    if (stat(entry->path().c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) continue;
    // SameUsbDevice ignores node and stableName, so a device that left as ttyACM0 is still
    // recognised as ttyACM1.
    if (identity.SameUsbDevice(IdentifyPort(entry->path().string(), status.st_rdev, deviceFolder, sysRoot))) {
      return entry->path().string();
    }
  }
  return {};
}

}  // namespace stickbridge
