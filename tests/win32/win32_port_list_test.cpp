// What Windows' device list tells of a COM port: --list-ports' friendly
// name, USB ids, maker, product and serial number, and the FTDI latency
// timer's notice at open. First from tables of devices at the SetupAPI
// seam, then from adapters registered where Wine's SetupAPI finds them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "base/windows/windows_api.h"
#include "serial/windows/port_list.h"
#include "serial/windows/serial_port.h"

namespace stickbridge {
namespace {

// The map comes in by value, so AddPortDevices can add to it without touching the caller's. The
// loop then fills in each name and number from the map key, which lets a case give only what it
// cares about. The map's ascending order is the list's order: COM4 comes before COM9.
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

// The name also becomes the test's suffix, so it has to be unique in its table and hold only
// letters, digits and underscores.
struct DeviceCase {
  const char* name;
  Win32PortDevice device;
  std::string listing;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const DeviceCase& value, std::ostream* out) { *out << value.name; }

class Win32PortDevices : public ::testing::TestWithParam<DeviceCase> {};

// COM4 is announced beforehand with a device name. A device row for COM4 must therefore join that
// entry, a row for COM9 must get an entry without a device name, and a row for LPT1 must change
// nothing.
TEST_P(Win32PortDevices, ListWhatAUserRecognises) {
  std::map<int, PortListing> announced;
  announced[4].deviceName = "\\Device\\VCP0";
  EXPECT_EQ(Listed({GetParam().device}, announced), GetParam().listing);
}

// The fields go by position: port name, friendly name, manufacturer, description, hardware id,
// instance id, latency timer in milliseconds. The helpers below copy this device and alter single
// fields, so a change here reaches the latency cases too.
const Win32PortDevice kFtdi = {"COM4",
                               "USB Serial Port (COM4)",
                               "FTDI",
                               "USB Serial Port",
                               "FTDIBUS\\COMPORT&VID_0403&PID_6001",
                               "FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000",
                               16};

// The vendor and product ids are expected whatever their letter case in the hardware id, and the
// serial number comes from the instance id: FTDIBUS\VID_0403+PID_6001+A50285BIA\0000 gives
// A50285BIA, and USB\VID_1209&PID_5342\42 gives 42. Ids without a VID and PID, as for the ACPI
// port, give no USB line. In the UTF-8 literals a hex escape ends only at a character that is no
// hex digit, such as the r after \xa9; a letter from a to f there would be swallowed.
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

// A plain TEST may share the fixture's name because the parameterised tests are registered under
// the prefix Table/, as a suite of their own.
TEST(Win32PortDevices, NoneLeavesTheListAsItWas) { EXPECT_EQ(Listed({}), "No serial ports found.\n"); }

struct LatencyCase {
  const char* name;
  Win32PortDevice device;
  // Empty when no notice is expected.
  std::string notice;
};
void PrintTo(const LatencyCase& value, std::ostream* out) { *out << value.name; }

Win32PortDevice FtdiWith(DWORD latency) {
  Win32PortDevice device = kFtdi;
  device.latencyTimer = latency;
  return device;
}

class Win32FtdiLatency : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(Win32FtdiLatency, IsSaidOnlyWhenItHoldsRepliesBack) {
  EXPECT_EQ(FtdiLatencyNotice("COM4", {GetParam().device}), GetParam().notice);
}

// Port name and a latency of 16 ms stay as in kFtdi, which would bring the notice, so only the USB
// prefix of the two ids can account for its absence.
Win32PortDevice OtherMaker() {
  Win32PortDevice device = kFtdi;
  device.hardwareId = "USB\\VID_0403&PID_6001";
  device.instanceId = "USB\\VID_0403&PID_6001\\A50285BI";
  return device;
}

// Still a slow FTDI adapter, but the notice is asked for COM4, so another port's timer must not be
// reported.
Win32PortDevice OtherPort() {
  Win32PortDevice device = kFtdi;
  device.portName = "COM5";
  return device;
}

// Three and Two pin the limit from both sides: 3 ms brings the notice, 2 ms does not. Zero must be
// silent as well, since it is also the value that devices of other drivers carry.
INSTANTIATE_TEST_SUITE_P(
    Table, Win32FtdiLatency,
    ::testing::Values(LatencyCase{"DriversDefault", FtdiWith(16),
                                  "COM4 is an FTDI adapter whose latency timer is 16 ms, which delays every reply; "
                                  "set it to 1 ms: Device Manager, COM4, Port Settings, Advanced, Latency Timer"},
                      LatencyCase{"Three", FtdiWith(3),
                                  "COM4 is an FTDI adapter whose latency timer is 3 ms, which delays every reply; "
                                  "set it to 1 ms: Device Manager, COM4, Port Settings, Advanced, Latency Timer"},
                      LatencyCase{"Two", FtdiWith(2), ""}, LatencyCase{"One", FtdiWith(1), ""},
                      LatencyCase{"Zero", FtdiWith(0), ""},
                      // FTDI's chip under another driver (usbser, WinUSB) has no such timer setting.
                      LatencyCase{"NotOnFtdisBus", OtherMaker(), ""}, LatencyCase{"AnotherPort", OtherPort(), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The notice comes between the open's lines, once: not again when the port
// is opened anew after an unplug.
HANDLE WINAPI OpenAnything(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  // An event is a real kernel handle that can be closed like a file's, so the open succeeds
  // without any serial hardware. Each call makes a new one, so a second open does not get a handle
  // that was already closed.
  return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

TEST(Win32FtdiLatency, IsSaidAtTheFirstOpenOnly) {
  // The function reports 16 ms at every call. The empty second notice below can thus come only
  // from what the port remembers, not from a changed device list.
  const Win32SerialPort::DeviceListFunction slowAdapter = [] { return std::vector<Win32PortDevice>{FtdiWith(16)}; };
  Win32SerialPort port(OpenAnything, slowAdapter);
  ASSERT_EQ(port.OpenExclusive("COM4"), SerialPort::OpenResult::Opened);
  // The expected text is taken from FtdiLatencyNotice itself; its wording is pinned by the table
  // above, and this test is about when it is given.
  EXPECT_EQ(port.OpenNotice(), FtdiLatencyNotice("COM4", {FtdiWith(16)}));
  ASSERT_EQ(port.OpenExclusive("COM4"), SerialPort::OpenResult::Opened);
  EXPECT_EQ(port.OpenNotice(), "");
}

// --- The device list at its SetupAPI seam ---

// How a device's LatencyTimer is stored: a type and its bytes, or nothing.
struct StoredLatency {
  // REG_NONE marks a value that is not stored at all, and SetLatency then writes nothing.
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
};
const StoredLatency kNotStored = {};
// The bytes are copied in the machine's own order, which is how REG_DWORD is kept: 16 becomes 10
// 00 00 00 in hex.
StoredLatency StoredNumber(DWORD milliseconds) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&milliseconds);
  return {REG_DWORD, {bytes, bytes + sizeof milliseconds}};
}
// The size includes the terminator, so L"1" takes 2 * 2 = 4 bytes, just as many as a DWORD. Only
// the type tells the two apart: a reader that checked the size alone would take these bytes for
// 0x31, which is 49.
StoredLatency StoredText(const wchar_t* text) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(text);
  return {REG_SZ, {bytes, bytes + (std::wcslen(text) + 1) * sizeof *text}};
}

// Returning early leaves the value absent from the key, which is a different case from a value
// with no bytes.
void SetLatency(HKEY key, const StoredLatency& latency) {
  if (latency.type == REG_NONE) return;
  RegSetValueExW(key, L"LatencyTimer", 0, latency.type, latency.bytes.data(), static_cast<DWORD>(latency.bytes.size()));
}

// The registry counts bytes, not characters, and the terminator belongs to the value: L"COM4" is
// stored as 5 * 2 = 10 bytes.
void SetText(HKEY key, const wchar_t* name, const wchar_t* text) {
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                 static_cast<DWORD>((std::wcslen(text) + 1) * sizeof *text));
}

// A device as a stand-in SetupAPI tells of it. Its Device Parameters are a
// key of the test's own under HKCU, which no fixed path leads to; a device
// without them is one whose key SetupAPI cannot open.
struct StandInDevice {
  std::wstring instanceId;
  std::wstring hardwareId;
  bool hasParameters = true;
  StoredLatency latency;
};

// The device list's SetupAPI calls, answered from a table of devices; it
// notes how each device's key was asked for. One at a time.
class StandInSetupApi {
 public:
  struct KeyRequest {
    DWORD scope, profile, keyType;
    REGSAM access;
    // ElementsAre compares the recorded requests with the expected ones through this operator.
    bool operator==(const KeyRequest& other) const {
      return scope == other.scope && profile == other.profile && keyType == other.keyType && access == other.access;
    }
  };

  // The callbacks are static and find their devices through current_, so the object has to be
  // alive for as long as the functions from Calls() are in use. The registry keys are made here,
  // before any call can ask for them.
  explicit StandInSetupApi(std::vector<StandInDevice> devices) : devices_(std::move(devices)) {
    current_ = this;
    for (std::size_t index = 0; index < devices_.size(); ++index) {
      if (!devices_[index].hasParameters) continue;
      HKEY key = nullptr;
      // RegCreateKeyExW also creates the missing keys along the path, so the root and the numbered
      // key need no calls of their own.
      RegCreateKeyExW(HKEY_CURRENT_USER, ParametersPath(index).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr);
      // The port number follows from the place in the table: the first device is COM4, the second
      // COM5.
      SetText(key, L"PortName", (L"COM" + std::to_wstring(4 + index)).c_str());
      SetLatency(key, devices_[index].latency);
      RegCloseKey(key);
    }
  }
  // Deleting the root takes all the numbered keys below it along, whichever devices had
  // parameters.
  ~StandInSetupApi() {
    RegDeleteTreeW(HKEY_CURRENT_USER, Root().c_str());
    current_ = nullptr;
  }
  // A copy's destructor would delete the keys and clear current_ while the first object was still
  // in use.
  StandInSetupApi(const StandInSetupApi&) = delete;
  StandInSetupApi& operator=(const StandInSetupApi&) = delete;

  // The functions are given by position, so their order has to match that of SetupApiCalls.
  static SetupApiCalls Calls() {
    return {GetClassDevs, EnumDeviceInfo, GetDeviceInstanceId, GetDeviceRegistryProperty, OpenDeviceKey, DestroyList};
  }
  std::vector<KeyRequest> keyRequests;
  int listsDestroyed = 0;

 private:
  // A key of this process's own: the cases run side by side in processes
  // of their own, and one's clean-up must not take another's devices away.
  static std::wstring Root() { return L"Software\\stickbridge test devices " + std::to_wstring(GetCurrentProcessId()); }
  // The constructor and OpenDeviceKey both build the path here, so the two agree as long as it
  // depends only on the process and the index. For index 0 it ends in \0\Device Parameters.
  static std::wstring ParametersPath(std::size_t index) {
    return Root() + L"\\" + std::to_wstring(index) + L"\\Device Parameters";
  }
  // DevInst holds the index that EnumDeviceInfo put there. The callbacks use the result without a
  // null check, so they rely on being given data from a successful enumeration.
  static const StandInDevice* Device(const SP_DEVINFO_DATA* data) {
    return data->DevInst < current_->devices_.size() ? &current_->devices_[data->DevInst] : nullptr;
  }
  // Two terminators are always written, so one helper serves both a plain string and a
  // REG_MULTI_SZ, whose list ends with an empty string. The room is in bytes: the 33 characters of
  // kFtdiHardware need (33 + 2) * 2 = 70. With less room nothing is written.
  static BOOL Copy(const std::wstring& text, void* to, DWORD room) {
    if ((text.size() + 2) * sizeof(wchar_t) > room) return FALSE;
    std::memset(to, 0, (text.size() + 2) * sizeof(wchar_t));
    std::memcpy(to, text.c_str(), text.size() * sizeof(wchar_t));
    return TRUE;
  }

  // The address serves only as a handle that is neither null nor INVALID_HANDLE_VALUE; the other
  // callbacks ignore it and go through current_.
  static HDEVINFO WINAPI GetClassDevs(const GUID*, PCWSTR, HWND, DWORD) { return &current_->devices_; }
  static BOOL WINAPI EnumDeviceInfo(HDEVINFO, DWORD index, PSP_DEVINFO_DATA data) {
    if (index >= current_->devices_.size()) {
      // This is the error by which SetupAPI marks the end of the list, as opposed to a real
      // failure.
      SetLastError(ERROR_NO_MORE_ITEMS);
      return FALSE;
    }
    data->DevInst = index;
    return TRUE;
  }
  static BOOL WINAPI GetDeviceInstanceId(HDEVINFO, PSP_DEVINFO_DATA data, PWSTR id, DWORD length, PDWORD) {
    // SetupAPI gives this buffer's length in characters, whereas the property buffer below is
    // measured in bytes, so it is converted before Copy.
    return Copy(Device(data)->instanceId, id, length * sizeof *id);
  }
  static BOOL WINAPI GetDeviceRegistryProperty(HDEVINFO, PSP_DEVINFO_DATA data, DWORD property, PDWORD type,
                                               PBYTE value, DWORD size, PDWORD) {
    // Other properties, such as the friendly name, are answered as SetupAPI does for one the
    // device does not have. The tests on this seam therefore check only port name, latency and key
    // handling.
    if (property != SPDRP_HARDWAREID) {
      SetLastError(ERROR_INVALID_DATA);
      return FALSE;
    }
    *type = REG_MULTI_SZ;
    return Copy(Device(data)->hardwareId, value, size);
  }
  static HKEY WINAPI OpenDeviceKey(HDEVINFO, PSP_DEVINFO_DATA data, DWORD scope, DWORD profile, DWORD keyType,
                                   REGSAM access) {
    // Noted before the outcome is known, so a key that does not open still counts as one request.
    current_->keyRequests.push_back({scope, profile, keyType, access});
    HKEY key = nullptr;
    if (!Device(data)->hasParameters ||
        RegOpenKeyExW(HKEY_CURRENT_USER, ParametersPath(data->DevInst).c_str(), 0, access, &key) != ERROR_SUCCESS) {
      SetLastError(ERROR_KEY_DOES_NOT_EXIST);
      // SetupDiOpenDevRegKey reports failure with INVALID_HANDLE_VALUE and not with null, unlike
      // many calls that return a handle.
      return reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    }
    return key;
  }
  static BOOL WINAPI DestroyList(HDEVINFO) {
    ++current_->listsDestroyed;
    return TRUE;
  }

  static inline StandInSetupApi* current_ = nullptr;
  std::vector<StandInDevice> devices_;
};

const wchar_t* const kFtdiInstance = L"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000";
const wchar_t* const kFtdiHardware = L"FTDIBUS\\COMPORT&VID_0403&PID_6001";

struct DeviceKeyCase {
  const char* name;
  StandInDevice device;
  std::string portName;
  // What the list should report after any fallback, which need not be what the registry holds.
  DWORD latencyTimer;
  bool noticed;
};
void PrintTo(const DeviceKeyCase& value, std::ostream* out) { *out << value.name; }

class Win32DeviceParameters : public ::testing::TestWithParam<DeviceKeyCase> {};

// Read through the device's own key, as SetupAPI opens it; an FTDI
// adapter's driver uses 16 ms when its setting is missing or unusable.
TEST_P(Win32DeviceParameters, AreReadFromTheDevicesOwnKey) {
  // Has to come before PresentPortDevices and outlive it, since it owns both the keys and the
  // table behind the calls.
  StandInSetupApi setupApi({GetParam().device});
  const std::vector<Win32PortDevice> devices = PresentPortDevices(StandInSetupApi::Calls());
  // An assertion rather than an expectation, because the lines below index the first device.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].portName, GetParam().portName);
  EXPECT_EQ(devices[0].latencyTimer, GetParam().latencyTimer);
  EXPECT_EQ(FtdiLatencyNotice("COM4", devices).empty(), !GetParam().noticed) << FtdiLatencyNotice("COM4", devices);
  using Request = StandInSetupApi::KeyRequest;
  // Exactly one request is allowed: the global scope, profile 0, the device's own key and not its
  // driver's, and read access only. Asking for write access would fail this.
  EXPECT_THAT(setupApi.keyRequests, ::testing::ElementsAre(Request{DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ}));
  // Holds for every case, so the list must be released once even when the device's key does not
  // open.
  EXPECT_EQ(setupApi.listsDestroyed, 1);
}

// FtdiSettingTooLong starts with the bytes of a valid 1, so a reader that took the first four
// would report 1 instead of 16. FtdiWhoseKeyDoesNotOpen falls back to 16 yet brings no notice,
// since its port name stays empty and cannot match COM4. OtherDriver has 16 stored but must report
// 0: the setting counts only for a device on FTDI's bus.
INSTANTIATE_TEST_SUITE_P(
    Table, Win32DeviceParameters,
    ::testing::Values(
        DeviceKeyCase{"FtdiSetToOne", {kFtdiInstance, kFtdiHardware, true, StoredNumber(1)}, "COM4", 1, false},
        DeviceKeyCase{"FtdiSetToSixteen", {kFtdiInstance, kFtdiHardware, true, StoredNumber(16)}, "COM4", 16, true},
        DeviceKeyCase{"FtdiWithoutTheSetting", {kFtdiInstance, kFtdiHardware, true, kNotStored}, "COM4", 16, true},
        DeviceKeyCase{"FtdiSettingAsText", {kFtdiInstance, kFtdiHardware, true, StoredText(L"1")}, "COM4", 16, true},
        DeviceKeyCase{"FtdiSettingTooLong",
                      {kFtdiInstance, kFtdiHardware, true, {REG_BINARY, {1, 0, 0, 0, 0, 0, 0, 0}}},
                      "COM4",
                      16,
                      true},
        DeviceKeyCase{"FtdiWhoseKeyDoesNotOpen", {kFtdiInstance, kFtdiHardware, false, kNotStored}, "", 16, false},
        DeviceKeyCase{"OtherDriver",
                      {L"USB\\VID_0403&PID_6001\\A50285BI", L"USB\\VID_0403&PID_6001", true, StoredNumber(16)},
                      "COM4",
                      0,
                      false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Adapters registered where Wine's SetupAPI finds them ---

// A device of the ports class under HKLM\SYSTEM\CurrentControlSet\Enum,
// removed again when the test ends.
class RegisteredAdapter {
 public:
  // A latency of 0 here means that no LatencyTimer is stored, not that a zero is.
  RegisteredAdapter(const std::wstring& instanceId, const Win32PortDevice& device, DWORD latencyTimer)
      : RegisteredAdapter(instanceId, device, latencyTimer != 0 ? StoredNumber(latencyTimer) : kNotStored) {}
  RegisteredAdapter(const std::wstring& instanceId, const Win32PortDevice& device, const StoredLatency& latency)
      : path_(L"SYSTEM\\CurrentControlSet\\Enum\\" + instanceId) {
    HKEY key = Create(path_);
    SetText(key, L"ClassGUID", L"{4d36e978-e325-11ce-bfc1-08002be10318}");
    SetText(key, L"Class", L"Ports");
    SetText(key, L"FriendlyName", Wide(device.friendlyName).c_str());
    SetText(key, L"Mfg", Wide(device.manufacturer).c_str());
    SetText(key, L"DeviceDesc", Wide(device.description).c_str());
    // The first null ends the id and the second ends the list. Both are part of the string's size,
    // so the byte count below adds nothing for a terminator.
    const std::wstring ids = Wide(device.hardwareId) + L'\0' + L'\0';
    RegSetValueExW(key, L"HardwareID", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(ids.c_str()),
                   static_cast<DWORD>(ids.size() * sizeof(wchar_t)));
    RegCloseKey(key);
    // Port name and latency belong in this subkey, while the values that describe the device sit
    // in the key above it.
    HKEY parameters = Create(path_ + L"\\Device Parameters");
    SetText(parameters, L"PortName", Wide(device.portName).c_str());
    SetLatency(parameters, latency);
    RegCloseKey(parameters);
  }
  ~RegisteredAdapter() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, path_.c_str());
    // The empty VID_...&PID_... key above it.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path_.substr(0, path_.rfind(L'\\')).c_str());
  }
  // A copy's destructor would remove the device from the registry while the first object still
  // stood for it.
  RegisteredAdapter(const RegisteredAdapter&) = delete;
  RegisteredAdapter& operator=(const RegisteredAdapter&) = delete;

 private:
  // The buffer starts out zeroed and only 511 of its 512 places are offered, so the last one stays
  // null and the returned string always ends inside it.
  static std::wstring Wide(const std::string& utf8) {
    wchar_t wide[512] = {};
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide, 511);
    return wide;
  }
  // The caller has to close the key.
  static HKEY Create(const std::wstring& path) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    return key;
  }
  // Inside this class it hides the free SetText above; both store the text with its terminator.
  static void SetText(HKEY key, const wchar_t* name, const wchar_t* text) {
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   static_cast<DWORD>((wcslen(text) + 1) * sizeof *text));
  }
  std::wstring path_;
};

// ListSerialPorts also reports whatever other ports the machine has, so the tests compare only the
// number they registered.
std::vector<PortListing> Only(const std::vector<PortListing>& ports, int number) {
  std::vector<PortListing> kept;
  for (const PortListing& port : ports) {
    if (port.comNumber == number) kept.push_back(port);
  }
  return kept;
}

TEST(Win32PortListOnWine, ShowsARegisteredUsbAdapterAsAUserKnowsIt) {
  // The instance id stays empty because RegisteredAdapter takes it as an argument of its own; the
  // expected serial number STICK42 is the last part of that argument.
  const Win32PortDevice device = {"COM43",
                                  "P\xc3\xa9riph\xc3\xa9rique s\xc3\xa9rie USB (COM43)",
                                  "Maker",
                                  "Stick",
                                  "USB\\VID_1209&PID_5342&REV_0100",
                                  "",
                                  0};
  // It needs a name: a temporary would be destroyed at the end of the statement, and the device
  // would be gone before the ports are listed.
  const RegisteredAdapter adapter(L"USB\\VID_1209&PID_5342\\STICK42", device, 0);
  EXPECT_EQ(FormatPortList(Only(ListSerialPorts(), 43)),
            "COM43\n    P\xc3\xa9riph\xc3\xa9rique s\xc3\xa9rie USB (COM43)\n"
            "    USB 1209:5342, maker \"Maker\", product \"Stick\", serial \"STICK42\"\n");
}

TEST(Win32PortListOnWine, ListsNothingOfItsOwnWhenSetupApiKnowsNoPort) {
  for (const Win32PortDevice& device : PresentPortDevices()) {
    // On a machine without such devices the loop has nothing to check. A name shorter than three
    // characters, an empty one included, compares unequal and fails.
    EXPECT_EQ(device.portName.compare(0, 3, "COM"), 0) << "only the ports class: " << device.instanceId;
  }
  EXPECT_TRUE(Only(ListSerialPorts(), 43).empty());
}

TEST(Win32PortListOnWine, ReadsARegisteredFtdiAdaptersLatencyTimer) {
  const RegisteredAdapter adapter(
      L"FTDIBUS\\VID_0403+PID_6001+STICKA\\0000",
      {"COM44", "USB Serial Port (COM44)", "FTDI", "USB Serial Port", "FTDIBUS\\COMPORT&VID_0403&PID_6001", "", 0}, 16);
  // No device list is handed in, so the notice can only come from the registered adapter, read by
  // way of SetupAPI.
  Win32SerialPort port(OpenAnything);
  ASSERT_EQ(port.OpenExclusive("COM44"), SerialPort::OpenResult::Opened);
  EXPECT_EQ(port.OpenNotice(),
            "COM44 is an FTDI adapter whose latency timer is 16 ms, which delays every reply; set it to 1 ms: "
            "Device Manager, COM44, Port Settings, Advanced, Latency Timer");
}

struct RegisteredLatencyCase {
  const char* name;
  StoredLatency latency;
  std::string notice;
};
void PrintTo(const RegisteredLatencyCase& value, std::ostream* out) { *out << value.name; }

class Win32FtdiLatencyOnWine : public ::testing::TestWithParam<RegisteredLatencyCase> {};

TEST_P(Win32FtdiLatencyOnWine, IsTheDriversDefaultWhenTheSettingIsMissingOrUnreadable) {
  const RegisteredAdapter adapter(
      L"FTDIBUS\\VID_0403+PID_6001+STICKB\\0000",
      {"COM45", "USB Serial Port (COM45)", "FTDI", "USB Serial Port", "FTDIBUS\\COMPORT&VID_0403&PID_6001", "", 0},
      GetParam().latency);
  // Opened only after the adapter is registered, because the notice is settled by the open.
  Win32SerialPort port(OpenAnything);
  ASSERT_EQ(port.OpenExclusive("COM45"), SerialPort::OpenResult::Opened);
  EXPECT_EQ(port.OpenNotice(), GetParam().notice);
}

// Shared by the cases that fall back to 16 ms, whatever they have stored.
const std::string kDefaultLatencyNotice =
    "COM45 is an FTDI adapter whose latency timer is 16 ms, which delays every reply; set it to 1 ms: "
    "Device Manager, COM45, Port Settings, Advanced, Latency Timer";

// AsText stores the character 1 and must still give the 16 ms notice, while the same number as a
// REG_DWORD gives none; the type decides, not the digit.
INSTANTIATE_TEST_SUITE_P(Table, Win32FtdiLatencyOnWine,
                         ::testing::Values(RegisteredLatencyCase{"Missing", kNotStored, kDefaultLatencyNotice},
                                           RegisteredLatencyCase{"AsText", StoredText(L"1"), kDefaultLatencyNotice},
                                           RegisteredLatencyCase{"SetToOne", StoredNumber(1), ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stickbridge
