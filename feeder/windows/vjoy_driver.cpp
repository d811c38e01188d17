#include "feeder/windows/vjoy_driver.h"

#include "base/windows/win32_error.h"

namespace stickbridge {

namespace {

// Loads a library with the system's "cannot find the DLL" dialog switched
// off for this thread: a missing driver is a console line, not a window.
HMODULE LoadQuietly(const char* libraryName) {
  DWORD previousMode = 0;
  const BOOL modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  const HMODULE library = LoadLibraryA(libraryName);
  const DWORD error = GetLastError();
  if (modeSet) SetThreadErrorMode(previousMode, nullptr);
  SetLastError(error);
  return library;
}

template <typename Function>
bool Find(HMODULE library, const char* name, Function& function) {
  // GetProcAddress hands back a generic function pointer; the library's
  // exports have the types declared in Functions.
  function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
  return function != nullptr;
}

}  // namespace

VJoyDriver::VJoyDriver(const char* libraryName) {
  library_ = LoadQuietly(libraryName);
  if (library_ == nullptr) {
    lastError_ = Win32Error("LoadLibraryA", libraryName);
  } else if (!Resolve()) {
    FreeLibrary(library_);
    library_ = nullptr;
    functions_ = {};
  }
}

VJoyDriver::~VJoyDriver() {
  if (library_ != nullptr) FreeLibrary(library_);
}

bool VJoyDriver::Resolve() {
  // Each is looked up, so that none is left half-set when one is missing.
  const char* missing = nullptr;
  const auto find = [&](const char* name, auto& function) {
    if (!Find(library_, name, function) && missing == nullptr) {
      missing = name;
      lastError_ = Win32Error("GetProcAddress", name);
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

int VJoyDriver::QueryStatus(int deviceId) {
  return Loaded() ? functions_.GetVJDStatus(static_cast<UINT>(deviceId)) : kMissing;
}

bool VJoyDriver::Acquire(int deviceId) {
  return Loaded() && functions_.AcquireVJD(static_cast<UINT>(deviceId)) != FALSE;
}

void VJoyDriver::Reset(int deviceId) {
  if (Loaded()) functions_.ResetVJD(static_cast<UINT>(deviceId));
}

void VJoyDriver::SetAxis(int deviceId, Axis axis, std::int32_t value) {
  if (Loaded()) functions_.SetAxis(static_cast<LONG>(value), static_cast<UINT>(deviceId), static_cast<UINT>(axis));
}

void VJoyDriver::SetButton(int deviceId, unsigned button, bool pressed) {
  if (Loaded()) functions_.SetBtn(pressed ? TRUE : FALSE, static_cast<UINT>(deviceId), static_cast<UCHAR>(button));
}

void VJoyDriver::Relinquish(int deviceId) {
  if (Loaded()) functions_.RelinquishVJD(static_cast<UINT>(deviceId));
}

}  // namespace stickbridge
