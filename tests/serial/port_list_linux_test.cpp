// The Linux port list against a device folder and a sysfs tree laid out as
// the kernel lays them out for a USB modem-class controller, a USB serial
// converter and the 8250 ports of a PC.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "serial/linux/port_list.h"
#include "serial/linux/serial_device.h"

namespace stickbridge {
namespace {

namespace fs = std::filesystem;

class FakeMachine {
 public:
  FakeMachine() {
    char pattern[] = "/tmp/stickbridge-ports-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(Dev() + "/serial/by-id");
    fs::create_directories(Sys() + "/class/tty");
  }
  ~FakeMachine() { fs::remove_all(root_); }
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  std::string Dev() const { return root_ + "/dev"; }
  std::string Sys() const { return root_ + "/sys"; }

  // A USB device with its ids and texts (an empty text is not there).
  fs::path UsbDevice(const std::string& port, const std::string& vendor, const std::string& product,
                     const std::string& manufacturer, const std::string& productName, const std::string& serial) {
    const fs::path device = fs::path(Sys()) / "devices/pci0000:00/0000:00:14.0/usb1" / port;
    fs::create_directories(device);
    Write(device / "idVendor", vendor + "\n");
    Write(device / "idProduct", product + "\n");
    if (!manufacturer.empty()) Write(device / "manufacturer", manufacturer + "\n");
    if (!productName.empty()) Write(device / "product", productName + "\n");
    if (!serial.empty()) Write(device / "serial", serial + "\n");
    return device;
  }

  // ttyACMn: the tty below the USB interface that cdc_acm serves.
  void AcmPort(const std::string& name, const fs::path& usbDevice) {
    const fs::path interface = usbDevice / (usbDevice.filename().string() + ":1.0");
    Driver(interface, "bus/usb/drivers/cdc_acm");
    Tty(name, interface / "tty" / name, interface);
  }

  // ttyUSBn: the tty below the converter's port below the USB interface.
  void UsbSerialPort(const std::string& name, const fs::path& usbDevice) {
    const fs::path port = usbDevice / (usbDevice.filename().string() + ":1.0") / name;
    Driver(port, "bus/usb-serial/drivers/ftdi_sio");
    Tty(name, port / "tty" / name, port);
  }

  // ttySn of the 8250 driver, with the serial core's port type; served by
  // no driver when driver is empty.
  void PlatformPort(const std::string& name, const std::string& type, const std::string& driver) {
    const fs::path port = fs::path(Sys()) / "devices/platform/serial8250/serial8250:0" / ("serial8250:0." + name);
    fs::create_directories(port);
    if (!driver.empty()) Driver(port, driver);
    const fs::path tty = port / "tty" / name;
    Tty(name, tty, port);
    Write(tty / "type", type + "\n");
  }

  void DeviceNode(const std::string& name) { Write(fs::path(Dev()) / name, ""); }
  // The tty's link by its character device number, as /sys/dev/char has it.
  void DeviceNumber(const std::string& name, unsigned major, unsigned minor) {
    fs::create_directories(fs::path(Sys()) / "dev/char");
    fs::create_symlink(fs::canonical(fs::path(Sys()) / "class/tty" / name),
                       fs::path(Sys()) / "dev/char" / (std::to_string(major) + ":" + std::to_string(minor)));
  }
  void StableName(const std::string& name, const std::string& target) {
    fs::create_symlink("../../" + target, fs::path(Dev()) / "serial/by-id" / name);
  }

 private:
  static void Write(const fs::path& file, const std::string& text) { std::ofstream(file) << text; }
  void Driver(const fs::path& device, const std::string& driver) {
    fs::create_directories(fs::path(Sys()) / driver);
    fs::create_directories(device);
    fs::create_symlink(fs::path(Sys()) / driver, device / "driver");
  }
  void Tty(const std::string& name, const fs::path& tty, const fs::path& device) {
    fs::create_directories(tty);
    fs::create_symlink(device, tty / "device");
    fs::create_symlink(tty, fs::path(Sys()) / "class/tty" / name);
  }

  std::string root_;
};

std::string InFolder(std::string text, const std::string& folder) {
  for (std::size_t at; (at = text.find("{dev}")) != std::string::npos;) text.replace(at, 5, folder);
  return text;
}

TEST(LinuxPortList, ListsRealPortsWithTheirComNameStableNameAndUsbDescription) {
  FakeMachine machine;
  machine.AcmPort("ttyACM0", machine.UsbDevice("1-2", "1209", "5342", "Maker", "Stick", "42"));
  machine.UsbSerialPort("ttyUSB0", machine.UsbDevice("1-3", "0403", "6001", "", "FT232R USB UART", ""));
  machine.UsbSerialPort("ttyUSB1", machine.UsbDevice("1-4", "067b", "2303", "Prolific\x1b[31m", "", "A1"));
  machine.PlatformPort("ttyS0", "4", "bus/serial-base/drivers/port");
  machine.PlatformPort("ttyS2", "4", "bus/platform/drivers/serial8250");
  for (const char* node : {"ttyACM0", "ttyUSB0", "ttyUSB1", "ttyS0", "ttyS2"}) machine.DeviceNode(node);
  machine.StableName("usb-Maker_Stick_42-if00", "ttyACM0");
  machine.StableName("usb-FTDI_FT232R_USB_UART-if00-port0", "ttyUSB0");

  EXPECT_EQ(FormatPortList(ListSerialPorts(machine.Dev(), machine.Sys())),
            InFolder("{dev}/ttyACM0  COM1\n"
                     "    {dev}/serial/by-id/usb-Maker_Stick_42-if00\n"
                     "    USB 1209:5342, maker \"Maker\", product \"Stick\", serial \"42\"\n"
                     "{dev}/ttyUSB0  (COM1 opens {dev}/ttyACM0)\n"
                     "    {dev}/serial/by-id/usb-FTDI_FT232R_USB_UART-if00-port0\n"
                     "    USB 0403:6001, product \"FT232R USB UART\"\n"
                     "{dev}/ttyUSB1  COM2\n"
                     "    USB 067b:2303, maker \"Prolific?[31m\", serial \"A1\"\n"
                     "{dev}/ttyS0  (COM1 opens {dev}/ttyACM0)\n"
                     "{dev}/ttyS2  COM3\n",
                     machine.Dev()));
}

TEST(LinuxPortList, LeavesOutPortsWithoutAUartADriverOrADeviceNodeAndOtherTerminals) {
  FakeMachine machine;
  // 8250 ports configured with nothing behind them, on an old and a new kernel.
  machine.PlatformPort("ttyS1", "0", "bus/platform/drivers/serial8250");
  machine.PlatformPort("ttyS3", "0", "bus/serial-base/drivers/port");
  // No driver bound at all.
  machine.PlatformPort("ttyS4", "4", "");
  // Known to sysfs but without a node in the device folder.
  machine.AcmPort("ttyACM1", machine.UsbDevice("1-5", "1209", "5342", "Maker", "Stick", "43"));
  // Not a serial port family.
  machine.PlatformPort("tty0", "4", "bus/platform/drivers/serial8250");
  machine.PlatformPort("ttySx", "4", "bus/platform/drivers/serial8250");
  for (const char* node : {"ttyS1", "ttyS3", "ttyS4", "tty0", "ttySx"}) machine.DeviceNode(node);

  EXPECT_EQ(FormatPortList(ListSerialPorts(machine.Dev(), machine.Sys())), "No serial ports found.\n");
}

// A device's description is one reading of the device folder and sysfs:
// what --list-ports shows is what a return to a lost port looks for, from
// the tty class's link as from the device number the opened port has, for
// each of the kernel's layouts.
std::string Fields(const SerialDevice& device) {
  return device.node + "|" + device.stableName + "|" + device.usbIds + "|" + device.manufacturer + "|" +
         device.product + "|" + device.serialNumber + "|" + device.usbPort + "|" + device.interface;
}

TEST(SerialDeviceDescription, IsTheSameFromTheTtyClassAndFromTheDeviceNumber) {
  FakeMachine machine;
  machine.AcmPort("ttyACM0", machine.UsbDevice("1-2", "1209", "5342", "Maker", "Stick", "42"));
  machine.UsbSerialPort("ttyUSB0", machine.UsbDevice("1-3.4", "0403", "6001", "", "FT232R USB UART", ""));
  machine.PlatformPort("ttyS0", "4", "bus/serial-base/drivers/port");
  for (const char* node : {"ttyACM0", "ttyUSB0", "ttyS0"}) machine.DeviceNode(node);
  machine.StableName("usb-Maker_Stick_42-if00", "ttyACM0");
  const DeviceFolders folders{machine.Dev(), machine.Sys()};
  const struct {
    const char* name;
    unsigned major, minor;
    const char* fields;
  } kDevices[] = {
      {"ttyACM0", 166, 0, "{dev}/ttyACM0|{dev}/serial/by-id/usb-Maker_Stick_42-if00|1209:5342|Maker|Stick|42|1-2|1.0"},
      {"ttyUSB0", 188, 0, "{dev}/ttyUSB0||0403:6001||FT232R USB UART||1-3.4|1.0"},
      {"ttyS0", 4, 64, "{dev}/ttyS0|||||||"},
  };
  for (const auto& device : kDevices) {
    machine.DeviceNumber(device.name, device.major, device.minor);
    const std::string node = machine.Dev() + "/" + device.name;
    const SerialDevice byClass = DescribeSerialDevice(node, TtyClassFolder(folders) / device.name, folders);
    const SerialDevice byNumber =
        DescribeSerialDevice(node, TtyFolderOf(makedev(device.major, device.minor), folders), folders);
    EXPECT_EQ(Fields(byClass), InFolder(device.fields, machine.Dev())) << device.name;
    EXPECT_EQ(Fields(byNumber), Fields(byClass)) << device.name;
  }
}

TEST(LinuxPortList, AMissingSysfsIsNoPortAtAll) {
  EXPECT_TRUE(ListSerialPorts("/nonexistent/dev", "/nonexistent/sys").empty());
}

}  // namespace
}  // namespace stickbridge
