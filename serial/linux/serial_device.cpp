#include "serial/linux/serial_device.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <system_error>

namespace stickbridge {

namespace fs = std::filesystem;

void MaskControlCharacters(std::string& text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
}

std::string ReadSysAttribute(const fs::path& file) {
  std::ifstream input(file);
  std::string line;
  std::getline(input, line);
  MaskControlCharacters(line);
  return line;
}

namespace {

// The USB device (the folder with idVendor) above a tty's sysfs folder,
// within sysRoot; empty for a device that is not on USB.
fs::path UsbDeviceAbove(const fs::path& ttyFolder, const fs::path& sysRoot) {
  std::error_code error;
  const fs::path root = fs::weakly_canonical(sysRoot, error);
  fs::path at = fs::canonical(ttyFolder, error);
  // From the tty itself up: its class folder, the converter's port
  // (ttyUSB only), the USB interface, then the USB device.
  for (int level = 0; !error && level < 5 && at != root && at.has_relative_path(); ++level) {
    if (fs::exists(at / "idVendor", error)) return at;
    at = at.parent_path();
  }
  return {};
}

// The first /dev/serial/by-id link that leads to the same file as node.
// (std::filesystem::equivalent refuses device nodes.)
std::string StableNameOf(const std::string& node, const std::string& deviceFolder) {
  struct stat target, link;
  if (stat(node.c_str(), &target) != 0) return {};
  std::error_code error;
  for (fs::directory_iterator entry(fs::path(deviceFolder) / "serial" / "by-id", error), end; !error && entry != end;
       entry.increment(error)) {
    if (stat(entry->path().c_str(), &link) == 0 && link.st_dev == target.st_dev && link.st_ino == target.st_ino) {
      return entry->path().string();
    }
  }
  return {};
}

// The USB part of a device's description, from its tty's sysfs folder.
void DescribeUsb(const fs::path& ttyFolder, const std::string& sysRoot, SerialDevice& device) {
  std::error_code error;
  const fs::path tty = fs::canonical(ttyFolder, error);
  if (error) return;
  const fs::path usbDevice = UsbDeviceAbove(tty, sysRoot);
  if (usbDevice.empty()) return;
  device.usbIds = ReadSysAttribute(usbDevice / "idVendor") + ":" + ReadSysAttribute(usbDevice / "idProduct");
  device.manufacturer = ReadSysAttribute(usbDevice / "manufacturer");
  device.product = ReadSysAttribute(usbDevice / "product");
  device.serialNumber = ReadSysAttribute(usbDevice / "serial");
  device.usbPort = usbDevice.filename().string();
  // The interface folder, "1-1.2:1.0", is the first step below the device.
  const std::string below = tty.lexically_relative(usbDevice).begin()->string();
  const std::size_t colon = below.find(':');
  device.interface = colon == std::string::npos ? below : below.substr(colon + 1);
}

}  // namespace

fs::path TtyClassFolder(const DeviceFolders& folders) { return fs::path(folders.sys) / "class" / "tty"; }

fs::path TtyFolderOf(dev_t device, const DeviceFolders& folders) {
  return fs::path(folders.sys) / "dev" / "char" / (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
}

SerialDevice DescribeSerialDevice(const std::string& node, const fs::path& ttyFolder, const DeviceFolders& folders) {
  SerialDevice device;
  device.node = node;
  device.stableName = StableNameOf(node, folders.devices);
  DescribeUsb(ttyFolder, folders.sys, device);
  return device;
}

}  // namespace stickbridge
