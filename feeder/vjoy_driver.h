#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "feeder/joystick_driver.h"

namespace stickbridge {

// vJoy's interface library, loaded when the driver is created and freed
// with it. No import library or header of vJoy is needed to build: the ten
// functions are looked up by name. A library that cannot be loaded, or
// lacks any of them, reads as a driver that is not enabled; every other
// call then does nothing.
class VJoyDriver : public JoystickDriver {
 public:
  static constexpr const char* kLibraryName = "vJoyInterface.dll";

  explicit VJoyDriver(const char* libraryName = kLibraryName);
  ~VJoyDriver() override;
  VJoyDriver(const VJoyDriver&) = delete;
  VJoyDriver& operator=(const VJoyDriver&) = delete;

  // True when the library was loaded with all ten functions.
  bool Loaded() const { return library_ != nullptr; }

  bool vJoyEnabled() override;
  const wchar_t* GetvJoyManufacturerString() override;
  const wchar_t* GetvJoyProductString() override;
  const wchar_t* GetvJoySerialNumberString() override;
  int GetVJDStatus(int deviceId) override;
  bool AcquireVJD(int deviceId) override;
  void ResetVJD(int deviceId) override;
  void SetAxis(long value, int deviceId, unsigned usage) override;
  void SetBtn(bool pressed, int deviceId, unsigned char button) override;
  void RelinquishVJD(int deviceId) override;

 private:
  // The library's functions, as it exports them: plain C, C calling convention.
  struct Functions {
    BOOL(__cdecl* vJoyEnabled)(void);
    PVOID(__cdecl* GetvJoyManufacturerString)(void);
    PVOID(__cdecl* GetvJoyProductString)(void);
    PVOID(__cdecl* GetvJoySerialNumberString)(void);
    int(__cdecl* GetVJDStatus)(UINT rID);
    BOOL(__cdecl* AcquireVJD)(UINT rID);
    BOOL(__cdecl* ResetVJD)(UINT rID);
    BOOL(__cdecl* SetAxis)(LONG value, UINT rID, UINT axis);
    BOOL(__cdecl* SetBtn)(BOOL value, UINT rID, UCHAR nBtn);
    VOID(__cdecl* RelinquishVJD)(UINT rID);
  };

  bool Resolve();

  HMODULE library_ = nullptr;
  Functions functions_ = {};
};

}  // namespace stickbridge
