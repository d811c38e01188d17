/*
 * Forwards joystick calls to functions looked up at run time in a dynamically loaded library. The
 * constructor loads the library and resolves its exports, and keeps the handle only if both steps
 * succeed. That handle then serves as the flag each forwarding method tests before it calls
 * through a function pointer, so a failed load leads to fallback results rather than calls through
 * null.
 */
#include "feeder/vjoy_driver.h"

namespace stickbridge {

namespace {

// Loads a library with the system's "cannot find the DLL" dialog switched
// off for this thread: a missing driver is a console line, not a window.
HMODULE LoadQuietly(const char* libraryName) {
  DWORD previousMode = 0;
  const BOOL modeSet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previousMode);
  const HMODULE library = LoadLibraryA(libraryName);
  // Restored only if the switch succeeded; otherwise previousMode may still be the 0 set above,
  // not the thread's real mode.
  if (modeSet) SetThreadErrorMode(previousMode, nullptr);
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
  // A partly resolved library is given up whole. Clearing the handle makes Loaded() false and
  // keeps the destructor from freeing it twice; clearing the table drops pointers into the
  // unloaded module.
  if (library_ != nullptr && !Resolve()) {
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
  bool all = true;
  // Unlike &&, &= still evaluates its right side once the result is false. If only SetAxis is
  // missing, SetBtn and RelinquishVJD are still looked up, and the result stays false.
  all &= Find(library_, "vJoyEnabled", functions_.vJoyEnabled);
  all &= Find(library_, "GetvJoyManufacturerString", functions_.GetvJoyManufacturerString);
  all &= Find(library_, "GetvJoyProductString", functions_.GetvJoyProductString);
  all &= Find(library_, "GetvJoySerialNumberString", functions_.GetvJoySerialNumberString);
  all &= Find(library_, "GetVJDStatus", functions_.GetVJDStatus);
  all &= Find(library_, "AcquireVJD", functions_.AcquireVJD);
  all &= Find(library_, "ResetVJD", functions_.ResetVJD);
  all &= Find(library_, "SetAxis", functions_.SetAxis);
  all &= Find(library_, "SetBtn", functions_.SetBtn);
  all &= Find(library_, "RelinquishVJD", functions_.RelinquishVJD);
  return all;
}

bool VJoyDriver::vJoyEnabled() { return Loaded() && functions_.vJoyEnabled() != FALSE; }

const wchar_t* VJoyDriver::GetvJoyManufacturerString() {
  // The library returns an untyped pointer, passed on uncopied as wide text. Callers must be ready
  // for null, the result when nothing is loaded.
  return Loaded() ? static_cast<const wchar_t*>(functions_.GetvJoyManufacturerString()) : nullptr;
}

const wchar_t* VJoyDriver::GetvJoyProductString() {
  return Loaded() ? static_cast<const wchar_t*>(functions_.GetvJoyProductString()) : nullptr;
}

const wchar_t* VJoyDriver::GetvJoySerialNumberString() {
  return Loaded() ? static_cast<const wchar_t*>(functions_.GetvJoySerialNumberString()) : nullptr;
}

int VJoyDriver::GetVJDStatus(int deviceId) {
  return Loaded() ? functions_.GetVJDStatus(static_cast<UINT>(deviceId)) : kMissing;
}

bool VJoyDriver::AcquireVJD(int deviceId) {
  return Loaded() && functions_.AcquireVJD(static_cast<UINT>(deviceId)) != FALSE;
}

void VJoyDriver::ResetVJD(int deviceId) {
  if (Loaded()) functions_.ResetVJD(static_cast<UINT>(deviceId));
}

void VJoyDriver::SetAxis(long value, int deviceId, unsigned usage) {
  // The library's BOOL result is dropped, so callers get no sign of a rejected value.
  if (Loaded()) functions_.SetAxis(static_cast<LONG>(value), static_cast<UINT>(deviceId), usage);
}

void VJoyDriver::SetBtn(bool pressed, int deviceId, unsigned char button) {
  if (Loaded()) functions_.SetBtn(pressed ? TRUE : FALSE, static_cast<UINT>(deviceId), button);
}

void VJoyDriver::RelinquishVJD(int deviceId) {
  if (Loaded()) functions_.RelinquishVJD(static_cast<UINT>(deviceId));
}

// The result is never null, even without the library; vJoyEnabled() then returns false.
std::unique_ptr<JoystickDriver> MakeSystemJoystickDriver() { return std::make_unique<VJoyDriver>(); }

}  // namespace stickbridge
