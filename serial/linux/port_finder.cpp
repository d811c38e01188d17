#include "serial/linux/port_finder.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "serial/port_name.h"

namespace stickbridge {

namespace fs = std::filesystem;

namespace {

// The device of a family that "COMn" stands for in the device folder.
std::string FamilyDevice(const std::string& deviceFolder, const char* family, int comNumber) {
  return deviceFolder + "/" + family + std::to_string(comNumber - 1);
}

bool Exists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

// The same USB device: ids, serial number and interface alike; one without
// a serial number is told from its twin only by the USB port it is in.
bool SameUsbDevice(const SerialDevice& one, const SerialDevice& other) {
  return one.IsUsb() && one.usbIds == other.usbIds && one.serialNumber == other.serialNumber &&
         one.interface == other.interface && (!one.serialNumber.empty() || one.usbPort == other.usbPort);
}

// "/dev/serial/by-id/usb-Maker_Stick_42-if00", "USB 1209:5342 serial "42",
// interface 1.0" or the node: what tells the device from others.
std::string Identification(const SerialDevice& device) {
  if (!device.stableName.empty()) return device.stableName;
  if (!device.IsUsb()) return device.node;
  std::string text = "USB " + device.usbIds;
  text += device.serialNumber.empty() ? " in USB port " + device.usbPort : " serial \"" + device.serialNumber + "\"";
  return text + ", interface " + device.interface;
}

}  // namespace

std::string PortFinder::DevicePath(const char* portName) const {
  if (portName[0] == '/') return Exists(portName) ? portName : "";
  const int number = ComNumber(portName);
  if (number == 0) return {};
  for (const char* family : kComFamilies) {
    std::string path = FamilyDevice(folders_.devices, family, number);
    if (Exists(path)) return path;
  }
  return {};
}

std::string PortFinder::Candidates(const char* portName) const {
  const int number = ComNumber(portName);
  std::string names = portName;
  if (number == 0) return names;
  const char* separator = " (";
  for (const char* family : kComFamilies) {
    names += separator + FamilyDevice(folders_.devices, family, number);
    separator = ", ";
  }
  return names + ")";
}

void PortFinder::SetUp(const char* portName, const std::string& node, dev_t device) {
  setUpName_ = portName;
  setUp_ = DescribeSerialDevice(node, TtyFolderOf(device, folders_), folders_);
}

std::string PortFinder::ReturnedDevicePath(const char* portName) const {
  return portName[0] == '/' ? DevicePath(portName) : FindSetUpDevice();
}

std::string PortFinder::FindSetUpDevice() const {
  if (!setUp_.stableName.empty()) return Exists(setUp_.stableName) ? setUp_.stableName : "";
  if (!setUp_.IsUsb()) return Exists(setUp_.node) ? setUp_.node : "";
  // Without udev's names, the USB device is sought among the nodes a USB
  // serial device gets: it may come back under another number.
  std::error_code error;
  for (fs::directory_iterator entry(folders_.devices, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.rfind("ttyACM", 0) != 0 && name.rfind("ttyUSB", 0) != 0) continue;
    struct stat status;
    if (stat(entry->path().c_str(), &status) != 0 || !S_ISCHR(status.st_mode)) continue;
    const std::string node = entry->path().string();
    if (SameUsbDevice(setUp_, DescribeSerialDevice(node, TtyFolderOf(status.st_rdev, folders_), folders_))) {
      return node;
    }
  }
  return {};
}

std::string PortFinder::AwaitedDevice() const {
  if (setUp_.node.empty() || setUpName_[0] == '/') return {};
  return "waiting for the device " + setUpName_ + " was: " + Identification(setUp_);
}

}  // namespace stickbridge
