#pragma once

#include <string>

#include "base/windows/windows_api.h"

namespace stickbridge {

// Owns a registry key opened for reading only, in the registry's 64-bit view
// whatever this program's bitness: installers and drivers write there, and
// the program never writes.
class RegistryKey {
 public:
  RegistryKey(HKEY parent, const wchar_t* path) {
    if (parent == nullptr || RegOpenKeyExW(parent, path, 0, KEY_READ | KEY_WOW64_64KEY, &key_) != ERROR_SUCCESS) {
      key_ = nullptr;
    }
  }
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY Get() const { return key_; }

  // A text value; empty when there is none.
  std::wstring Text(const wchar_t* name) const {
    wchar_t value[1024] = {};
    DWORD size = sizeof value - sizeof *value;
    DWORD type = 0;
    if (key_ == nullptr ||
        RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
      return {};
    }
    return value;
  }

  // A number value; 0 when there is none.
  DWORD Number(const wchar_t* name) const {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    if (key_ == nullptr ||
        RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD) {
      return 0;
    }
    return value;
  }

 private:
  HKEY key_ = nullptr;
};

}  // namespace stickbridge
