#include "bridge/windows/autostart.h"

#include "base/windows/win32_error.h"

namespace stickbridge {

namespace {

const std::string kRunKeyName = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The Run key, opened or made for the one call that needs it.
class RunKey {
 public:
  RunKey(const Win32RegistryCalls& calls, HKEY key) : calls_(calls), key_(key) {}
  ~RunKey() {
    if (key_ != nullptr) calls_.regCloseKey(key_);
  }
  RunKey(const RunKey&) = delete;
  RunKey& operator=(const RunKey&) = delete;

 private:
  const Win32RegistryCalls& calls_;
  HKEY key_;
};

}  // namespace

Win32RegistryCalls Win32RegistryCalls::System() {
  return {::RegCreateKeyExW, ::RegOpenKeyExW, ::RegSetValueExW, ::RegDeleteValueW, ::RegCloseKey};
}

SystemError RegisterAutostart(const Win32RegistryCalls& calls, const std::wstring& commandLine) {
  if (commandLine.size() > kLongestRunCommand) {
    SystemError cause;
    cause.call = "--autostart";
    cause.code = ERROR_FILENAME_EXCED_RANGE;
    cause.text = "the command to start at logon would be " + std::to_string(commandLine.size()) +
                 " characters long, and Windows starts none longer than " + std::to_string(kLongestRunCommand);
    cause.remedy = "move the stickbridge folder to a shorter path, such as C:\\stickbridge, and register again";
    return cause;
  }
  HKEY key = nullptr;
  const LSTATUS opened = calls.regCreateKeyExW(HKEY_CURRENT_USER, kRunKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                               KEY_SET_VALUE, nullptr, &key, nullptr);
  if (opened != ERROR_SUCCESS) return Win32Error("RegCreateKeyExW", kRunKeyName, static_cast<DWORD>(opened));
  const RunKey owner(calls, key);
  // REG_SZ holds its terminating null, which the size counts.
  const DWORD size = static_cast<DWORD>((commandLine.size() + 1) * sizeof(wchar_t));
  const LSTATUS written = calls.regSetValueExW(key, kAutostartValueName, 0, REG_SZ,
                                               reinterpret_cast<const BYTE*>(commandLine.c_str()), size);
  if (written != ERROR_SUCCESS) {
    return Win32Error("RegSetValueExW", kRunKeyName + "\\stickbridge", static_cast<DWORD>(written));
  }
  return {};
}

AutostartRemoval RemoveAutostart(const Win32RegistryCalls& calls, SystemError& cause) {
  HKEY key = nullptr;
  const LSTATUS opened = calls.regOpenKeyExW(HKEY_CURRENT_USER, kRunKeyPath, 0, KEY_SET_VALUE, &key);
  if (opened == ERROR_FILE_NOT_FOUND) return AutostartRemoval::kNotRegistered;
  if (opened != ERROR_SUCCESS) {
    cause = Win32Error("RegOpenKeyExW", kRunKeyName, static_cast<DWORD>(opened));
    return AutostartRemoval::kFailed;
  }
  const RunKey owner(calls, key);
  const LSTATUS deleted = calls.regDeleteValueW(key, kAutostartValueName);
  if (deleted == ERROR_SUCCESS) return AutostartRemoval::kRemoved;
  if (deleted == ERROR_FILE_NOT_FOUND) return AutostartRemoval::kNotRegistered;
  cause = Win32Error("RegDeleteValueW", kRunKeyName + "\\stickbridge", static_cast<DWORD>(deleted));
  return AutostartRemoval::kFailed;
}

}  // namespace stickbridge
