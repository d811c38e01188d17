#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/windows/windows_api.h"
// After windows.h, which it needs.
#include <setupapi.h>

#include "serial/port_list.h"

namespace stickbridge {

// One device of the ports class as SetupAPI tells of it, texts in UTF-8.
struct Win32PortDevice {
  std::string portName;      // "PortName" of its Device Parameters: COMn
  std::string friendlyName;  // SPDRP_FRIENDLYNAME, as Device Manager shows it
  std::string manufacturer;  // SPDRP_MFG
  std::string description;   // SPDRP_DEVICEDESC
  std::string hardwareId;    // the first of SPDRP_HARDWAREID
  std::string instanceId;    // e.g. USB\VID_0403&PID_6001\A1B2C3
  // The latency timer an FTDI adapter's driver uses, in milliseconds: the
  // LatencyTimer of its Device Parameters, or the driver's default of 16
  // when that is missing or unreadable; 0 for a device that is none.
  DWORD latencyTimer = 0;
};

// The SetupAPI calls the device list is made with; tests stand in their own
// to give devices whose keys a registered device cannot have.
struct SetupApiCalls {
  decltype(&::SetupDiGetClassDevsW) getClassDevs = nullptr;
  decltype(&::SetupDiEnumDeviceInfo) enumDeviceInfo = nullptr;
  decltype(&::SetupDiGetDeviceInstanceIdW) getDeviceInstanceId = nullptr;
  decltype(&::SetupDiGetDeviceRegistryPropertyW) getDeviceRegistryProperty = nullptr;
  decltype(&::SetupDiOpenDevRegKey) openDeviceKey = nullptr;
  decltype(&::SetupDiDestroyDeviceInfoList) destroyList = nullptr;
};

// The ports class's devices that are present; none when SetupAPI knows none.
std::vector<Win32PortDevice> PresentPortDevices();
std::vector<Win32PortDevice> PresentPortDevices(const SetupApiCalls& setupApi);

// Adds what each device tells to the listing of its COM port, keyed by the
// n of COMn; a device without a COM name adds nothing.
void AddPortDevices(const std::vector<Win32PortDevice>& devices, std::map<int, PortListing>& ports);

// The one line to say when portName is an FTDI adapter whose latency timer
// holds back the rest of each reply; empty otherwise.
std::string FtdiLatencyNotice(const std::string& portName, const std::vector<Win32PortDevice>& devices);

}  // namespace stickbridge
