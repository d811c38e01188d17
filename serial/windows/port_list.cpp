#include "serial/port_list.h"

#include <algorithm>
#include <cwchar>
#include <map>

#include "base/windows/win32_error.h"

namespace stickbridge {

namespace {

// The n of "COMn" (any case), 0 for any other name.
int ComNumber(const std::wstring& name) {
  if (name.size() < 4 || name.size() > 13 || _wcsnicmp(name.c_str(), L"COM", 3) != 0) return 0;
  long long number = 0;
  for (std::size_t at = 3; at < name.size(); ++at) {
    if (name[at] < L'0' || name[at] > L'9') return 0;
    number = number * 10 + (name[at] - L'0');
  }
  return number >= 1 && number <= 2147483647 ? static_cast<int>(number) : 0;
}

// Owns an open registry key.
class RegistryKey {
 public:
  RegistryKey(HKEY parent, const wchar_t* path) {
    if (RegOpenKeyExW(parent, path, 0, KEY_READ, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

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
    const int number = ComNumber(com);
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
    const int number = ComNumber(name);
    if (number == 0) continue;
    PortListing& port = ports[number];
    wchar_t target[1024] = {};
    if (port.deviceName.empty() && QueryDosDeviceW(name, target, sizeof target / sizeof *target) != 0) {
      port.deviceName = Utf8FromWide(target);
    }
  }
}

}  // namespace

std::vector<PortListing> ListSerialPorts() {
  std::map<int, PortListing> byNumber;
  AddAnnouncedPorts(byNumber);
  AddDosDevicePorts(byNumber);
  std::vector<PortListing> ports;
  for (auto& [number, port] : byNumber) {
    port.name = "COM" + std::to_string(number);
    port.comNumber = number;
    ports.push_back(std::move(port));
  }
  return ports;
}

bool PortNamesMayBePaths() { return false; }

}  // namespace stickbridge
