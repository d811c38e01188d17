#include "serial/windows/port_list.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cwchar>

#include "base/windows/registry_key.h"
#include "base/windows/win32_error.h"
#include "serial/port_name.h"

namespace stickbridge {

namespace {

// The n of a COM name the system gives, 0 for any other name. Its UTF-8
// form has the same ASCII characters, and other characters' bytes are no
// ASCII ones.
int ComNumberOf(const wchar_t* name) { return ComNumber(Utf8FromWide(name)); }

// The ports the serial drivers announce: each value's name is the device,
// its data the COM name.
void AddAnnouncedPorts(std::map<int, PortListing>& ports) {
  const RegistryKey key(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM");
  if (key.Get() == nullptr) return;
  for (DWORD index = 0;; ++index) {
    wchar_t device[256];
    DWORD deviceLength = sizeof device / sizeof *device;
    wchar_t com[64] = {};
    DWORD comBytes = sizeof com - sizeof *com;
    DWORD type = 0;
    const LONG result =
        RegEnumValueW(key.Get(), index, device, &deviceLength, nullptr, &type, reinterpret_cast<BYTE*>(com), &comBytes);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS || type != REG_SZ) continue;
    const int number = ComNumberOf(com);
    if (number == 0) continue;
    PortListing& port = ports[number];
    port.deviceName = Utf8FromWide(device);
  }
}

// The COM names the object manager knows, with the device each stands for.
void AddDosDevicePorts(std::map<int, PortListing>& ports) {
  std::wstring names(65536, L'\0');
  DWORD length = QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()));
  while (length == 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER && names.size() < (1u << 22)) {
    names.resize(names.size() * 2);
    length = QueryDosDeviceW(nullptr, names.data(), static_cast<DWORD>(names.size()));
  }
  for (const wchar_t* name = names.c_str(); length > 0 && *name != L'\0'; name += std::wcslen(name) + 1) {
    const int number = ComNumberOf(name);
    if (number == 0) continue;
    PortListing& port = ports[number];
    wchar_t target[1024] = {};
    if (port.deviceName.empty() && QueryDosDeviceW(name, target, sizeof target / sizeof *target) != 0) {
      port.deviceName = Utf8FromWide(target);
    }
  }
}

// The four hexadecimal digits after "VID_" (or "PID_") in a device id, any
// case; empty when there are none.
std::string IdAfter(const std::string& deviceId, const char* tag) {
  std::string upper = deviceId;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::size_t at = upper.find(tag);
  if (at == std::string::npos || at + 4 + 4 > upper.size()) return {};
  std::string digits = upper.substr(at + 4, 4);
  for (char& c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digits;
}

bool StartsWith(const std::string& text, const char* start) {
  return _strnicmp(text.c_str(), start, std::strlen(start)) == 0;
}

// A USB device's serial number is the last part of its instance id
// (USB\VID_0403&PID_6001\A1B2C3); a device without one gets a made-up part
// with '&' in it from Windows. FTDI's own bus names the device
// FTDIBUS\VID_0403+PID_6001+A1B2C3A\0000: the part after the ids, to which
// the driver adds the letter of the chip's port.
std::string SerialNumber(const std::string& instanceId) {
  if (StartsWith(instanceId, "FTDIBUS\\")) {
    const std::size_t end = instanceId.find('\\', 8);
    const std::string device = instanceId.substr(8, end == std::string::npos ? std::string::npos : end - 8);
    const std::size_t plus = device.find('+', device.find('+') + 1);
    return plus == std::string::npos ? std::string() : device.substr(plus + 1);
  }
  if (!StartsWith(instanceId, "USB\\")) return {};
  const std::size_t last = instanceId.rfind('\\');
  const std::string part = instanceId.substr(last + 1);
  return last <= 4 || part.find('&') != std::string::npos ? std::string() : part;
}

bool IsFtdi(const Win32PortDevice& device) {
  return StartsWith(device.hardwareId, "FTDIBUS\\") || StartsWith(device.instanceId, "FTDIBUS\\");
}

// The ports class: COM and LPT ports, whatever their bus.
constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// SetupAPI, loaded from the system's own folder when the device list is
// first asked for, so that the program needs no library beyond the core
// system's at start. Unusable when it or any of its functions is missing.
class SetupApi {
 public:
  static const SetupApi& OfProcess() {
    static const SetupApi library;
    return library;
  }
  bool Usable() const { return calls.destroyList != nullptr; }

  SetupApiCalls calls;

 private:
  SetupApi() : library_(LoadLibraryExW(L"setupapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    if (library_ == nullptr) return;
    const bool found =
        Find("SetupDiGetClassDevsW", calls.getClassDevs) && Find("SetupDiEnumDeviceInfo", calls.enumDeviceInfo) &&
        Find("SetupDiGetDeviceInstanceIdW", calls.getDeviceInstanceId) &&
        Find("SetupDiGetDeviceRegistryPropertyW", calls.getDeviceRegistryProperty) &&
        Find("SetupDiOpenDevRegKey", calls.openDeviceKey) && Find("SetupDiDestroyDeviceInfoList", calls.destroyList);
    if (!found) calls.destroyList = nullptr;
  }
  ~SetupApi() {
    if (library_ != nullptr) FreeLibrary(library_);
  }
  SetupApi(const SetupApi&) = delete;
  SetupApi& operator=(const SetupApi&) = delete;

  template <typename Function>
  bool Find(const char* name, Function& function) const {
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library_, name)));
    return function != nullptr;
  }

  const HMODULE library_;
};

// A property of a device as UTF-8; for a list of texts, the first.
std::string DeviceText(const SetupApiCalls& setupApi, HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
  wchar_t value[1024] = {};
  DWORD type = 0;
  if (!setupApi.getDeviceRegistryProperty(set, &device, property, &type, reinterpret_cast<BYTE*>(value),
                                          sizeof value - 2 * sizeof *value, nullptr)) {
    return {};
  }
  return Utf8FromWide(value);
}

// FTDI's driver times out a partly filled packet after this many
// milliseconds unless the device's LatencyTimer setting says otherwise.
constexpr DWORD kFtdiDefaultLatency = 16;

// The device's Device Parameters, where its driver keeps PortName and, for
// FTDI's, LatencyTimer, are its hardware key: SetupAPI finds it wherever
// this Windows keeps it.
Win32PortDevice DescribeDevice(const SetupApiCalls& setupApi, HDEVINFO set, SP_DEVINFO_DATA& data) {
  Win32PortDevice device;
  wchar_t instanceId[512] = {};
  if (setupApi.getDeviceInstanceId(set, &data, instanceId, sizeof instanceId / sizeof *instanceId, nullptr)) {
    device.instanceId = Utf8FromWide(instanceId);
  }
  device.friendlyName = DeviceText(setupApi, set, data, SPDRP_FRIENDLYNAME);
  device.manufacturer = DeviceText(setupApi, set, data, SPDRP_MFG);
  device.description = DeviceText(setupApi, set, data, SPDRP_DEVICEDESC);
  device.hardwareId = DeviceText(setupApi, set, data, SPDRP_HARDWAREID);
  const RegistryKey parameters(setupApi.openDeviceKey(set, &data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ));
  device.portName = Utf8FromWide(parameters.Text(L"PortName").c_str());
  if (IsFtdi(device)) device.latencyTimer = parameters.Number(L"LatencyTimer").value_or(kFtdiDefaultLatency);
  return device;
}

}  // namespace

std::vector<Win32PortDevice> PresentPortDevices() {
  const SetupApi& library = SetupApi::OfProcess();
  return library.Usable() ? PresentPortDevices(library.calls) : std::vector<Win32PortDevice>();
}

// Read-only: SetupAPI's device list and each device's Device Parameters.
std::vector<Win32PortDevice> PresentPortDevices(const SetupApiCalls& setupApi) {
  std::vector<Win32PortDevice> devices;
  const HDEVINFO set = setupApi.getClassDevs(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return devices;
  SP_DEVINFO_DATA data = {};
  data.cbSize = sizeof data;
  for (DWORD index = 0; setupApi.enumDeviceInfo(set, index, &data); ++index) {
    devices.push_back(DescribeDevice(setupApi, set, data));
  }
  setupApi.destroyList(set);
  return devices;
}

void AddPortDevices(const std::vector<Win32PortDevice>& devices, std::map<int, PortListing>& ports) {
  for (const Win32PortDevice& device : devices) {
    const int number = ComNumber(device.portName);
    if (number == 0) continue;
    PortListing& port = ports[number];
    port.friendlyName = device.friendlyName;
    const std::string& id = device.hardwareId.empty() ? device.instanceId : device.hardwareId;
    const std::string vendor = IdAfter(id, "VID_"), product = IdAfter(id, "PID_");
    if (vendor.empty() || product.empty()) continue;
    port.usbIds = vendor + ":" + product;
    port.manufacturer = device.manufacturer;
    port.product = device.description;
    port.serialNumber = SerialNumber(device.instanceId);
  }
}

// The Windows FTDI driver hands over the rest of a packet only when its
// latency timer runs out after the last byte, 16 ms by default; a program
// cannot change that, the user can.
std::string FtdiLatencyNotice(const std::string& portName, const std::vector<Win32PortDevice>& devices) {
  constexpr DWORD kHighestFineLatency = 2;
  for (const Win32PortDevice& device : devices) {
    if (_stricmp(device.portName.c_str(), portName.c_str()) != 0 || !IsFtdi(device)) continue;
    if (device.latencyTimer <= kHighestFineLatency) return {};
    return portName + " is an FTDI adapter whose latency timer is " + std::to_string(device.latencyTimer) +
           " ms, which delays every reply; set it to 1 ms: Device Manager, " + portName +
           ", Port Settings, Advanced, Latency Timer";
  }
  return {};
}

std::vector<PortListing> ListSerialPorts() {
  std::map<int, PortListing> byNumber;
  AddAnnouncedPorts(byNumber);
  AddDosDevicePorts(byNumber);
  AddPortDevices(PresentPortDevices(), byNumber);
  std::vector<PortListing> ports;
  for (auto& [number, port] : byNumber) {
    port.name = ComName(number);
    port.comNumber = number;
    ports.push_back(std::move(port));
  }
  return ports;
}

bool PortNamesMayBePaths() { return false; }

}  // namespace stickbridge
