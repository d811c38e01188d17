// What Windows' device list tells of a COM port: --list-ports' friendly
// name, USB ids, maker, product and serial number, and the FTDI latency
// timer's notice at open. First from tables of devices at the SetupAPI
// seam, then from adapters registered where Wine's SetupAPI finds them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/windows/windows_api.h"
#include "serial/windows/port_list.h"
#include "serial/windows/serial_port.h"

namespace stickbridge {
namespace {

// Runs the devices through AddPortDevices and prints the result as --list-ports would. The map is
// keyed by COM number, so the ports come out in ascending order, and it is taken by value, so no
// case sees another's entries. The key is copied into name and comNumber before formatting.
std::string Listed(const std::vector<Win32PortDevice>& devices, std::map<int, PortListing> ports = {}) {
  AddPortDevices(devices, ports);
  std::vector<PortListing> list;
  for (auto& [number, port] : ports) {
    port.name = "COM" + std::to_string(number);
    port.comNumber = number;
    list.push_back(port);
  }
  return FormatPortList(list);
}

// The device is filled by position: port name, friendly name, maker, product, hardware id,
// instance id, latency timer. A field added in the middle would shift the tables below.
struct DeviceCase {
  const char* name;
  Win32PortDevice device;
  std::string listing;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name on a failure,
// instead of a dump of the struct's bytes.
void PrintTo(const DeviceCase& value, std::ostream* out) { *out << value.name; }

class Win32PortDevices : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(Win32PortDevices, ListWhatAUserRecognises) {
  // COM4 is known beforehand, so a case shows whether its device joins that entry or makes its
  // own. A device on COM4 adds lines below the existing one, LPT1 adds nothing, and COM9 gets a
  // new entry without a device name.
  std::map<int, PortListing> announced;
  announced[4].deviceName = "\\Device\\VCP0";
  EXPECT_EQ(Listed({GetParam().device}, announced), GetParam().listing);
}

// On this bus the instance id joins its parts with '+', unlike the '&' of the USB bus. The serial
// number is the third part, up to the backslash, and is expected whole: A50285BIA. The latency
// cases copy this device and change what they test.
const Win32PortDevice kFtdi = {"COM4",
                               "USB Serial Port (COM4)",
                               "FTDI",
                               "USB Serial Port",
                               "FTDIBUS\\COMPORT&VID_0403&PID_6001",
                               "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000",
                               16};

// The USB line depends on a vendor and product id being found: BuiltInPort has a maker and a
// product too, but no such ids, and gets only its friendly name.
INSTANTIATE_TEST_SUITE_P(
    Table, Win32PortDevices,
    ::testing::Values(
        DeviceCase{"FtdiAdapter", kFtdi,
                   "COM4  \\Device\\VCP0\n    USB Serial Port (COM4)\n"
                   "    USB 0403:6001, maker \"FTDI\", product \"USB Serial Port\", serial \"A50285BIA\"\n"},
        DeviceCase{"UsbCdcWithSerial",
                   {"COM4", "USB Serial Device (COM4)", "Microsoft", "USB Serial Device",
                    "USB\\VID_1209&PID_5342&REV_0100", "USB\\VID_1209&PID_5342\\42", 0},
                   "COM4  \\Device\\VCP0\n    USB Serial Device (COM4)\n"
                   "    USB 1209:5342, maker \"Microsoft\", product \"USB Serial Device\", serial \"42\"\n"},
        // Windows makes up an instance part with '&' for a device without a
        // serial number of its own.
        DeviceCase{"UsbWithoutSerial",
                   {"COM4", "Silicon Labs CP210x (COM4)", "Silicon Labs", "CP210x", "USB\\vid_10c4&pid_ea60",
                    "USB\\VID_10C4&PID_EA60\\5&1A2B3C4D&0&2", 0},
                   "COM4  \\Device\\VCP0\n    Silicon Labs CP210x (COM4)\n"
                   "    USB 10c4:ea60, maker \"Silicon Labs\", product \"CP210x\"\n"},
        DeviceCase{"BuiltInPort",
                   {"COM4", "Communications Port (COM4)", "(Standard port types)", "Communications Port",
                    "ACPI\\PNP0501", "ACPI\\PNP0501\\1", 0},
                   "COM4  \\Device\\VCP0\n    Communications Port (COM4)\n"},
        DeviceCase{"NoComName",
                   {"LPT1", "Printer Port (LPT1)", "(Standard port types)", "", "ACPI\\PNP0400", "ACPI\\PNP0400\\0", 0},
                   "COM4  \\Device\\VCP0\n"},
        DeviceCase{"NonAsciiName",
                   {"COM9", "P\xc3\xa9riph\xc3\xa9rique s\xc3\xa9rie USB (COM9)", "", "", "", "ROOT\\PORTS\\0000", 0},
                   "COM4  \\Device\\VCP0\nCOM9\n    P\xc3\xa9riph\xc3\xa9rique s\xc3\xa9rie USB (COM9)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Win32PortDevices, NoneLeavesTheListAsItWas) { EXPECT_EQ(Listed({}), "No serial ports found.\n"); }

// An empty notice means that nothing is to be said.
struct LatencyCase {
  const char* name;
  Win32PortDevice device;
  std::string notice;
};
void PrintTo(const LatencyCase& value, std::ostream* out) { *out << value.name; }

// Works on a copy, so kFtdi keeps its 16 ms for the other cases. 0 stands for a driver without the
// setting.
Win32PortDevice FtdiWith(DWORD latency) {
  Win32PortDevice device = kFtdi;
  device.latencyTimer = latency;
  return device;
}

class Win32FtdiLatency : public ::testing::TestWithParam<LatencyCase> {};

// The limit lies between 2 and 3 ms: 3 gives the notice, 2 does not.
TEST_P(Win32FtdiLatency, IsSaidOnlyWhenItHoldsRepliesBack) {
  EXPECT_EQ(FtdiLatencyNotice("COM4", {GetParam().device}), GetParam().notice);
}

// Keeps the ids 0403:6001 and the 16 ms timer and changes only the bus in both id strings, so
// neither the ids nor the timer may be enough for a notice.
Win32PortDevice OtherMaker() {
  Win32PortDevice device = kFtdi;
  device.hardwareId = "USB\\VID_0403&PID_6001";
  device.instanceId = "USB\\VID_0403&PID_6001\\A50285BI";
  return device;
}

// A slow adapter, but on COM5 while the notice is asked for COM4: another port's timer must not be
// reported.
Win32PortDevice OtherPort() {
  Win32PortDevice device = kFtdi;
  device.portName = "COM5";
  return device;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Win32FtdiLatency,
    ::testing::Values(LatencyCase{"DriversDefault", FtdiWith(16),
                                  "COM4 is an FTDI adapter whose latency timer is 16 ms, which delays every reply; "
                                  "set it to 1 ms: Device Manager, COM4, Port Settings, Advanced, Latency Timer"},
                      LatencyCase{"Three", FtdiWith(3),
                                  "COM4 is an FTDI adapter whose latency timer is 3 ms, which delays every reply; "
                                  "set it to 1 ms: Device Manager, COM4, Port Settings, Advanced, Latency Timer"},
                      LatencyCase{"Two", FtdiWith(2), ""}, LatencyCase{"One", FtdiWith(1), ""},
                      LatencyCase{"NoSetting", FtdiWith(0), ""},
                      // FTDI's chip under another driver (usbser, WinUSB) has no such timer setting.
                      LatencyCase{"NotOnFtdisBus", OtherMaker(), ""}, LatencyCase{"AnotherPort", OtherPort(), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The notice comes between the open's lines, once: not again when the port
// is opened anew after an unplug.
HANDLE WINAPI OpenAnything(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  // An event gives a real handle that can be closed, so a port can be opened without any serial
  // hardware.
  return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

TEST(Win32FtdiLatency, IsSaidAtTheFirstOpenOnly) {
  // Takes the place of the system's device list, so this test needs nothing in the registry.
  const Win32SerialPort::DeviceListFunction slowAdapter = [] { return std::vector<Win32PortDevice>{FtdiWith(16)}; };
  Win32SerialPort port(OpenAnything, slowAdapter);
  ASSERT_EQ(port.OpenExclusive("COM4"), SerialPort::OpenResult::Opened);
  EXPECT_EQ(port.OpenNotice(), FtdiLatencyNotice("COM4", {FtdiWith(16)}));
  // The same object is opened again while the list still reports 16 ms, so the empty notice can
  // only come from what the port remembers.
  ASSERT_EQ(port.OpenExclusive("COM4"), SerialPort::OpenResult::Opened);
  EXPECT_EQ(port.OpenNotice(), "");
}

// --- Adapters registered where Wine's SetupAPI finds them ---

// A device of the ports class under HKLM\SYSTEM\CurrentControlSet\Enum,
// removed again when the test ends.
class RegisteredAdapter {
 public:
  // The key's place comes from instanceId and the timer from latencyTimer; the fields of the same
  // meaning in device are not read. Writing here needs write access to HKEY_LOCAL_MACHINE.
  RegisteredAdapter(const std::wstring& instanceId, const Win32PortDevice& device, DWORD latencyTimer)
      : path_(L"SYSTEM\\CurrentControlSet\\Enum\\" + instanceId) {
    HKEY key = Create(path_);
    // The setup class of COM and LPT ports, by which SetupAPI tells them from other devices.
    SetText(key, L"ClassGUID", L"{4d36e978-e325-11ce-bfc1-08002be10318}");
    SetText(key, L"Class", L"Ports");
    SetText(key, L"FriendlyName", Wide(device.friendlyName).c_str());
    SetText(key, L"Mfg", Wide(device.manufacturer).c_str());
    SetText(key, L"DeviceDesc", Wide(device.description).c_str());
    // A REG_MULTI_SZ ends each string with a null and the list with one more. Both are part of the
    // string, so size() counts them: a 30-character id gives 32 characters, 64 bytes.
    const std::wstring ids = Wide(device.hardwareId) + L'\0' + L'\0';
    RegSetValueExW(key, L"HardwareID", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(ids.c_str()),
                   static_cast<DWORD>(ids.size() * sizeof(wchar_t)));
    RegCloseKey(key);
    HKEY parameters = Create(path_ + L"\\Device Parameters");
    SetText(parameters, L"PortName", Wide(device.portName).c_str());
    // With 0 the value is left out altogether, as for a driver that has no such setting.
    if (latencyTimer != 0) {
      RegSetValueExW(parameters, L"LatencyTimer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&latencyTimer),
                     sizeof latencyTimer);
    }
    RegCloseKey(parameters);
  }
  // The tree goes first, because RegDeleteKeyW refuses a key that still has subkeys. For the same
  // reason the parent survives if another device is registered under it.
  ~RegisteredAdapter() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, path_.c_str());
    // The empty VID_...&PID_... key above it.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path_.substr(0, path_.rfind(L'\\')).c_str());
  }
  // A copy's destructor would remove the keys while the original still needs them.
  RegisteredAdapter(const RegisteredAdapter&) = delete;
  RegisteredAdapter& operator=(const RegisteredAdapter&) = delete;

 private:
  // The -1 converts the closing null as well, and the result ends there. The buffer holds 511
  // characters including that null.
  static std::wstring Wide(const std::string& utf8) {
    wchar_t wide[512] = {};
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide, 511);
    return wide;
  }
  // Creates missing keys along the path too, and opens the key if it exists. The caller closes the
  // handle.
  static HKEY Create(const std::wstring& path) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    return key;
  }
  // The size is in bytes and includes the closing null: "Ports" is 6 characters, 12 bytes.
  static void SetText(HKEY key, const wchar_t* name, const wchar_t* text) {
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   static_cast<DWORD>((wcslen(text) + 1) * sizeof *text));
  }
  std::wstring path_;
};

// Keeps the machine's own ports out of the comparison.
std::vector<PortListing> Only(const std::vector<PortListing>& ports, int number) {
  std::vector<PortListing> kept;
  for (const PortListing& port : ports) {
    if (port.comNumber == number) kept.push_back(port);
  }
  return kept;
}

// The instance id is left empty in the device, so the serial number STICK42 can only come from the
// registry key's last part. No device name follows COM43, as no driver has announced the port.
TEST(Win32PortListOnWine, ShowsARegisteredUsbAdapterAsAUserKnowsIt) {
  const Win32PortDevice device = {"COM43",
                                  "P\xc3\xa9riph\xc3\xa9rique s\xc3\xa9rie USB (COM43)",
                                  "Maker",
                                  "Stick",
                                  "USB\\VID_1209&PID_5342&REV_0100",
                                  "",
                                  0};
  // Must be a named object: the keys have to exist until the list has been read.
  const RegisteredAdapter adapter(L"USB\\VID_1209&PID_5342\\STICK42", device, 0);
  EXPECT_EQ(FormatPortList(Only(ListSerialPorts(), 43)),
            "COM43\n    P\xc3\xa9riph\xc3\xa9rique s\xc3\xa9rie USB (COM43)\n"
            "    USB 1209:5342, maker \"Maker\", product \"Stick\", serial \"STICK42\"\n");
}

// No adapter is registered here, so COM43 must be absent. The loop passes when there are no
// devices, and compare gives 0 only for names that begin with COM.
TEST(Win32PortListOnWine, ListsNothingOfItsOwnWhenSetupApiKnowsNoPort) {
  for (const Win32PortDevice& device : PresentPortDevices()) {
    EXPECT_EQ(device.portName.compare(0, 3, "COM"), 0) << "only the ports class: " << device.instanceId;
  }
  EXPECT_TRUE(Only(ListSerialPorts(), 43).empty());
}

// The device itself says 0 and only the registry gets 16, so the notice shows that the timer was
// read from there.
TEST(Win32PortListOnWine, ReadsARegisteredFtdiAdaptersLatencyTimer) {
  const RegisteredAdapter adapter(
      L"FTDIBUS\\VID_0403+PID_6001+STICKA\\0000",
      {"COM44", "USB Serial Port (COM44)", "FTDI", "USB Serial Port", "FTDIBUS\\COMPORT&VID_0403&PID_6001", "", 0}, 16);
  // Without a second argument the port uses its default device list, which has to find the
  // registered adapter.
  Win32SerialPort port(OpenAnything);
  ASSERT_EQ(port.OpenExclusive("COM44"), SerialPort::OpenResult::Opened);
  EXPECT_EQ(port.OpenNotice(),
            "COM44 is an FTDI adapter whose latency timer is 16 ms, which delays every reply; set it to 1 ms: "
            "Device Manager, COM44, Port Settings, Advanced, Latency Timer");
}

}  // namespace
}  // namespace stickbridge
