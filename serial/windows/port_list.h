#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/windows/windows_api.h"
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
  // An FTDI adapter's LatencyTimer setting in milliseconds; 0 when the
  // device is none or has no such setting.
  DWORD latencyTimer = 0;
};

// The ports class's devices that are present; none when SetupAPI knows none.
std::vector<Win32PortDevice> PresentPortDevices();

// Adds what each device tells to the listing of its COM port, keyed by the
// n of COMn; a device without a COM name adds nothing.
void AddPortDevices(const std::vector<Win32PortDevice>& devices, std::map<int, PortListing>& ports);

// The one line to say when portName is an FTDI adapter whose latency timer
// holds back the rest of each reply; empty otherwise.
std::string FtdiLatencyNotice(const std::string& portName, const std::vector<Win32PortDevice>& devices);

}  // namespace stickbridge
