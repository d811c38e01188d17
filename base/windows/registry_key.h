#pragma once

#include <cwchar>
#include <optional>
#include <string>

#include "base/windows/windows_api.h"

namespace stickbridge {

// Owns a registry key opened for reading only; the program never writes.
// Opened by path, it is in the registry's 64-bit view unless another is
// asked for, whatever this program's bitness: 64-bit installers and drivers
// write there.
class RegistryKey {
 public:
  RegistryKey(HKEY parent, const wchar_t* path, REGSAM view = KEY_WOW64_64KEY) {
    if (parent == nullptr || RegOpenKeyExW(parent, path, 0, KEY_READ | view, &key_) != ERROR_SUCCESS) key_ = nullptr;
  }
  // Takes over a key another call opened (SetupAPI's device keys); that
  // call's INVALID_HANDLE_VALUE, as null, is no key.
  explicit RegistryKey(HKEY opened) : key_(opened == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE) ? nullptr : opened) {}
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY Get() const { return key_; }

  // A text value, with the environment variables of an expandable one
  // filled in as the system does for a path; empty when there is none.
  std::wstring Text(const wchar_t* name) const {
    DWORD type = 0;
    DWORD size = 0;
    if (key_ == nullptr || RegQueryValueExW(key_, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ)) {
      return {};
    }
    // Room for a terminator the value may lack; the value may also grow
    // between the two calls.
    std::wstring value;
    LONG result = ERROR_MORE_DATA;
    while (result == ERROR_MORE_DATA && size < kLongestText) {
      value.assign((size + 1) / sizeof(wchar_t) + 1, L'\0');
      size = static_cast<DWORD>((value.size() - 1) * sizeof(wchar_t));
      result = RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
    }
    if (result != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    value.resize(std::wcslen(value.c_str()));
    return type == REG_EXPAND_SZ ? Expanded(value) : value;
  }

  // A number value; none when it is missing or no 32-bit number.
  std::optional<DWORD> Number(const wchar_t* name) const {
    DWORD value = 0;
    DWORD size = sizeof value;
    DWORD type = 0;
    if (key_ == nullptr ||
        RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value) {
      return std::nullopt;
    }
    return value;
  }

 private:
  // A registry value's longest size in bytes that the program reads.
  static constexpr DWORD kLongestText = 1u << 20;

  // The text with its %NAME% parts replaced; empty when the system cannot.
  static std::wstring Expanded(const std::wstring& text) {
    std::wstring expanded(text.size() + 1, L'\0');
    for (;;) {
      const DWORD length =
          ExpandEnvironmentStringsW(text.c_str(), expanded.data(), static_cast<DWORD>(expanded.size()));
      if (length == 0 || length > kLongestText) return {};
      if (length <= expanded.size()) {
        expanded.resize(length - 1);
        return expanded;
      }
      expanded.assign(length, L'\0');
    }
  }

  HKEY key_ = nullptr;
};

}  // namespace stickbridge
