#pragma once

#include <string>
#include <vector>

#include "base/windows/windows_api.h"
#include "feeder/joystick_driver.h"

namespace stickbridge {

// The folders vJoy's library is loaded from, in this order: the program's
// own, then vJoy's installation folder for the program's bitness, then the
// one its installer recorded when it is another. Never the current folder
// or a folder on PATH, where anybody may have put a file of that name.
std::vector<std::wstring> VJoyLibraryFolders();
// Where vJoy's installer puts the library for this program's bitness
// (%ProgramFiles%\vJoy\x64\ for a 64-bit program); empty when unknown.
std::wstring VJoyInstallFolder();
// The same folder under the InstallLocation that the installer recorded in
// vJoy's uninstall entry (HKLM, read only: the 64-bit registry view's entry,
// else the 32-bit view's), its environment variables filled in; empty for
// none.
std::wstring VJoyRecordedInstallFolder();

// vJoy's interface library, loaded by full path when the driver is created
// and freed with it. No import library or header of vJoy is needed to
// build: the ten functions are looked up by name. A library that is found in
// none of the folders, is refused by the system (one built for the other
// bitness) or lacks any of the functions reads as a driver that is not
// enabled; every other call then does nothing.
class VJoyDriver : public JoystickDriver {
 public:
  static constexpr const char* kLibraryName = "vJoyInterface.dll";

  explicit VJoyDriver(const char* libraryName = kLibraryName,
                      const std::vector<std::wstring>& folders = VJoyLibraryFolders());
  ~VJoyDriver() override;
  VJoyDriver(const VJoyDriver&) = delete;
  VJoyDriver& operator=(const VJoyDriver&) = delete;

  // True when the library was loaded with all ten functions.
  bool Loaded() const { return library_ != nullptr; }

  bool Enabled() override;
  std::string Vendor() override;
  std::string Product() override;
  std::string Version() override;
  DeviceStatus QueryStatus(int deviceId) override;
  bool Acquire(int deviceId) override;
  void Reset(int deviceId) override;
  bool SetAxis(int deviceId, Axis axis, std::int32_t value) override;
  bool SetButton(int deviceId, unsigned button, bool pressed) override;
  void Relinquish(int deviceId) override;
  const SystemError& LastError() const override;

 private:
  // The library's functions, as it exports them: plain C, C calling
  // convention, texts in UTF-16.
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

  void Load(const std::wstring& libraryName, const std::vector<std::wstring>& folders);
  bool Resolve();
  std::string Text(PVOID(__cdecl* function)(void)) const;
  // Makes one of the library's writes; false, with its cause kept, when
  // the library refused it.
  template <typename Write>
  bool Written(const char* function, int deviceId, const Write& write);

  HMODULE library_ = nullptr;
  Functions functions_ = {};
  LastFailure failure_;
  // The device of the last refused write, whose cause names it.
  int failedDevice_ = 0;
};

}  // namespace stickbridge
