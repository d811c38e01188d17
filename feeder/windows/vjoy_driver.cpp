#include "feeder/windows/vjoy_driver.h"

#include <cstring>
#include <cwchar>

#include "base/windows/library_function.h"
#include "base/windows/registry_key.h"
#include "base/windows/win32_error.h"

namespace stickbridge {

namespace {

constexpr bool kSixtyFourBit = sizeof(void*) == 8;
constexpr const char* kBitness = kSixtyFourBit ? "64-bit" : "32-bit";
constexpr const wchar_t* kInstallSubfolder = kSixtyFourBit ? L"vJoy\\x64\\" : L"vJoy\\x86\\";
// GetModuleFileNameW's longest path.
constexpr std::size_t kLongestPath = 32768;

std::wstring WithSeparator(std::wstring folder) {
  if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
  return folder;
}

// The running program's folder with its final separator; empty when the
// system cannot tell.
std::wstring ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    if (path.size() >= kLongestPath) return {};
    path.resize(path.size() * 2);
  }
  const std::size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator + 1);
}

std::wstring EnvironmentFolder(const wchar_t* name) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, &value[0], size);
  if (length == 0 || length >= size) return {};
  value.resize(length);
  return WithSeparator(value);
}

std::string Utf8(const std::wstring& text) { return Utf8FromWide(text.c_str()); }

// Loads a library with the system's "cannot find the DLL" dialog switched
// off for this thread: a missing driver is a console line, not a window.
// The library's own dependencies are looked for beside it first, then in
// the program's and the system's folders. This is the documented pair of
// flags for that; LOAD_WITH_ALTERED_SEARCH_PATH after
// SetDefaultDllDirectories does the same on Windows today but is not a
// documented combination.
HMODULE LoadQuietly(const std::wstring& path) {
  DWORD previousMode = 0;
  const BOOL modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  const HMODULE library =
      LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  const DWORD error = GetLastError();
  if (modeSet) SetThreadErrorMode(previousMode, nullptr);
  SetLastError(error);
  return library;
}

bool Absent(const std::wstring& path) { return GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; }

// Why a library that is there was not loaded. One of the wrong bitness is
// the usual case: a user copied the 32-bit file beside the 64-bit program.
// For a file that exists, Windows' "module could not be found" (126) means
// one of the libraries it needs in turn was not found.
SystemError Refusal(const std::wstring& path, DWORD error) {
  SystemError refusal = Win32Error("LoadLibraryExW", Utf8(path), error);
  if (error == ERROR_MOD_NOT_FOUND) {
    refusal.text = "the file is there, but a library it needs is missing";
    refusal.remedy = "reinstall vJoy, or use the vJoyInterface.dll in vJoy's own folder instead of a copy";
    return refusal;
  }
  if (error != ERROR_BAD_EXE_FORMAT) return refusal;
  const std::string bitness = kBitness;
  const std::string installed = Utf8(VJoyInstallFolder());
  refusal.text = "not a " + bitness + " library (one for the other bitness?); ";
  refusal.text += installed.empty()
                      ? "replace it with vJoy's " + bitness + " one"
                      : "remove it, and the " + bitness + " one vJoy installs in " + installed + " is used";
  return refusal;
}

constexpr const wchar_t* kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

bool NamesTheDriver(const std::wstring& displayName) {
  return displayName.size() >= 4 && _wcsnicmp(displayName.c_str(), L"vJoy", 4) == 0;
}

bool SameFolder(const std::wstring& one, const std::wstring& other) {
  return _wcsicmp(one.c_str(), other.c_str()) == 0;
}

// vJoy's entry among the uninstall entries of one registry view, with the
// folder it recorded; empty for none.
std::wstring RecordedInstallLocation(REGSAM view) {
  const RegistryKey uninstall(HKEY_LOCAL_MACHINE, kUninstallKey, view);
  if (uninstall.Get() == nullptr) return {};
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD nameLength = sizeof name / sizeof *name;
    const LONG result = RegEnumKeyExW(uninstall.Get(), index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_NO_MORE_ITEMS) return {};
    if (result != ERROR_SUCCESS) continue;
    const RegistryKey entry(uninstall.Get(), name, view);
    if (!NamesTheDriver(entry.Text(L"DisplayName"))) continue;
    std::wstring location = entry.Text(L"InstallLocation");
    if (!location.empty()) return location;
  }
}

}  // namespace

std::wstring VJoyInstallFolder() {
  // vJoy installs under the 64-bit Program Files; a 32-bit program on 64-bit
  // Windows sees that folder as ProgramW6432.
  std::wstring programFiles = kSixtyFourBit ? std::wstring() : EnvironmentFolder(L"ProgramW6432");
  if (programFiles.empty()) programFiles = EnvironmentFolder(L"ProgramFiles");
  return programFiles.empty() ? std::wstring() : programFiles + kInstallSubfolder;
}

// The folder the driver's installer recorded in its uninstall entry, where
// Windows' "Apps" list reads it too; the library for this bitness is in its
// x64 (or x86) subfolder, as under Program Files. A 64-bit installer writes
// the entry in the registry's 64-bit view, a 32-bit one in the 32-bit view.
std::wstring VJoyRecordedInstallFolder() {
  std::wstring location = RecordedInstallLocation(KEY_WOW64_64KEY);
  if (location.empty()) location = RecordedInstallLocation(KEY_WOW64_32KEY);
  return location.empty() ? std::wstring() : WithSeparator(location) + (kSixtyFourBit ? L"x64\\" : L"x86\\");
}

std::vector<std::wstring> VJoyLibraryFolders() {
  std::vector<std::wstring> folders;
  for (std::wstring folder : {ProgramFolder(), VJoyInstallFolder(), VJoyRecordedInstallFolder()}) {
    if (folder.empty()) continue;
    bool known = false;
    for (const std::wstring& earlier : folders) known = known || SameFolder(earlier, folder);
    if (!known) folders.push_back(std::move(folder));
  }
  return folders;
}

VJoyDriver::VJoyDriver(const char* libraryName, const std::vector<std::wstring>& folders) {
  Load(std::wstring(libraryName, libraryName + std::strlen(libraryName)), folders);
  if (library_ != nullptr && !Resolve()) {
    FreeLibrary(library_);
    library_ = nullptr;
    functions_ = {};
  }
}

// The first folder that holds the library decides: a file there that the
// system refuses is reported, not passed over for another.
void VJoyDriver::Load(const std::wstring& libraryName, const std::vector<std::wstring>& folders) {
  std::string looked;
  DWORD notFound = ERROR_MOD_NOT_FOUND;
  for (const std::wstring& folder : folders) {
    const std::wstring path = folder + libraryName;
    library_ = LoadQuietly(path);
    if (library_ != nullptr) return;
    const DWORD error = GetLastError();
    if (!Absent(path)) {
      failure_.Keep(Refusal(path, error));
      return;
    }
    notFound = error;
    looked += (looked.empty() ? "" : " or ") + Utf8(path);
  }
  failure_.Keep(Win32Error("LoadLibraryExW", looked.empty() ? Utf8(libraryName) : looked, notFound));
}

VJoyDriver::~VJoyDriver() {
  if (library_ != nullptr) FreeLibrary(library_);
}

bool VJoyDriver::Resolve() {
  // Each is looked up, so that none is left half-set when one is missing.
  const char* missing = nullptr;
  const auto find = [&](const char* name, auto& function) {
    // The library's exports have the types declared in Functions.
    if (!FindLibraryFunction(library_, name, function) && missing == nullptr) {
      missing = name;
      failure_.Keep(Win32Error("GetProcAddress", name));
    }
  };
  find("vJoyEnabled", functions_.vJoyEnabled);
  find("GetvJoyManufacturerString", functions_.GetvJoyManufacturerString);
  find("GetvJoyProductString", functions_.GetvJoyProductString);
  find("GetvJoySerialNumberString", functions_.GetvJoySerialNumberString);
  find("GetVJDStatus", functions_.GetVJDStatus);
  find("AcquireVJD", functions_.AcquireVJD);
  find("ResetVJD", functions_.ResetVJD);
  find("SetAxis", functions_.SetAxis);
  find("SetBtn", functions_.SetBtn);
  find("RelinquishVJD", functions_.RelinquishVJD);
  return missing == nullptr;
}

bool VJoyDriver::Enabled() { return Loaded() && functions_.vJoyEnabled() != FALSE; }

std::string VJoyDriver::Text(PVOID(__cdecl* function)(void)) const {
  return Loaded() ? Utf8FromWide(static_cast<const wchar_t*>(function())) : std::string();
}

std::string VJoyDriver::Vendor() { return Text(functions_.GetvJoyManufacturerString); }
std::string VJoyDriver::Product() { return Text(functions_.GetvJoyProductString); }
std::string VJoyDriver::Version() { return Text(functions_.GetvJoySerialNumberString); }

JoystickDriver::DeviceStatus VJoyDriver::QueryStatus(int deviceId) {
  return Loaded() ? static_cast<DeviceStatus>(functions_.GetVJDStatus(static_cast<UINT>(deviceId))) : kMissing;
}

bool VJoyDriver::Acquire(int deviceId) {
  return Loaded() && functions_.AcquireVJD(static_cast<UINT>(deviceId)) != FALSE;
}

void VJoyDriver::Reset(int deviceId) {
  if (Loaded()) functions_.ResetVJD(static_cast<UINT>(deviceId));
}

// The library's writes answer FALSE and may leave the code of the system
// call behind them that failed. The code is cleared first, so that one an
// earlier call left is never taken for theirs, and kept at once, before
// any other call can change it.
template <typename Write>
bool VJoyDriver::Written(const char* function, int deviceId, const Write& write) {
  SetLastError(ERROR_SUCCESS);
  if (write() != FALSE) return true;
  failure_.Note(function, static_cast<long>(GetLastError()));
  failedDevice_ = deviceId;
  return false;
}

bool VJoyDriver::SetAxis(int deviceId, Axis axis, std::int32_t value) {
  return Loaded() && Written("SetAxis", deviceId, [&] {
           return functions_.SetAxis(static_cast<LONG>(value), static_cast<UINT>(deviceId), static_cast<UINT>(axis));
         });
}

bool VJoyDriver::SetButton(int deviceId, unsigned button, bool pressed) {
  return Loaded() && Written("SetBtn", deviceId, [&] {
           return functions_.SetBtn(pressed ? TRUE : FALSE, static_cast<UINT>(deviceId), static_cast<UCHAR>(button));
         });
}

// A write refused with no code left behind says only that: the system's
// words for code 0 would be "The operation completed successfully".
const SystemError& VJoyDriver::LastError() const {
  return failure_.Cause([this](const char* function, long code) {
    const std::string device = "vJoy device " + std::to_string(failedDevice_);
    return code != 0 ? Win32Error(function, device, static_cast<DWORD>(code))
                     : SystemError{function, device, 0, "the driver refused the value"};
  });
}

void VJoyDriver::Relinquish(int deviceId) {
  if (Loaded()) functions_.RelinquishVJD(static_cast<UINT>(deviceId));
}

}  // namespace stickbridge
