#pragma once

// The program's console texts as the tests expect them, byte for byte: the
// dialogue, the lines of set-up, run and teardown, and the line logged for
// each report. Plain C++ only, so that the test programs, the fuzzers, the
// Wine host tests and the program run inside the qemu guest all expect the
// same texts.

#include <cstdio>
#include <string>
#include <vector>

namespace stickbridge::testing {

// The dialogue's three prompts, each asked before its answer is read.
inline constexpr char kPortPrompt[] = "Select port number (default COM \"3\"): ";
inline constexpr char kDevicePrompt[] = "Select vJoy configration (default \"1\"): ";
inline constexpr char kLoggingPrompt[] = "Disalbe logging? 1 for off (default \"0\"): ";
// All three, as a transcript shows them when the answers are not echoed.
inline const std::string kPrompts = std::string(kPortPrompt) + kDevicePrompt + kLoggingPrompt;

// Around the run: the first line after the dialogue, and the last ones
// before the program waits for a key.
inline constexpr char kStarting[] = "Starting...\n\n";
inline constexpr char kClosingDown[] = "Closing down...\n\n";
inline constexpr char kPause[] = "Press any key to continue . . . ";

// The joystick driver's side of set-up and teardown.
inline constexpr char kCreatingJoystick[] = "Creating vJoy connection\n";
inline const std::string kDriverNotEnabled =
    std::string(kCreatingJoystick) + "vJoy driver not enabled: Failed Getting vJoy attributes.\n";
inline std::string DeviceAcquired(int deviceId) {
  const std::string device = std::to_string(deviceId);
  return "vJoy Device " + device + " is free\nAcquired vJoy Interface number " + device + "\n";
}
inline constexpr char kJoystickDisconnected[] = "Disconnected from joystick\n";
inline const std::string kNoJoystickQuit =
    std::string("Couldn't connect to vJoy, quitting...\n") + kJoystickDisconnected;

// The serial port's side.
inline constexpr char kCreatingSerial[] = "Creating serial connection\n";
inline const std::string kSerialFound = std::string(kCreatingSerial) + "Found serial port\n";
inline const std::string kSerialConnected = kSerialFound + "Connected to serial port\n";
inline std::string PortNotAvailable(const std::string& portName) {
  return "ERROR: Handle was not attached. Reason: " + portName + " not available.\n";
}
inline constexpr char kNoSerialParameters[] = "failed to get current serial parameters!\n";
inline constexpr char kSerialClosed[] = "Closed serial connection\n";
inline const std::string kNoPortQuit =
    std::string("Couldn't connect to COM port, quitting...\n") + kJoystickDisconnected;

// From the driver's last line to the first pass of the cycle, and from ESC
// or a stop signal to the end of the run.
inline const std::string kReady =
    "\n" + kSerialConnected + "\nEverything is ready\n\n" + "Running...\nPress ESC to quit\n";
inline constexpr char kEsc[] = "\n\nDetected ESC, quitting...\n";

// COM1 missing at the start of a run that waits for it, and lost in a run;
// once it is back, what follows its open lines at the start of a run.
inline constexpr char kWaitingForCom1[] = "Waiting for COM1...\n";
inline constexpr char kLostCom1[] = "Lost serial connection, waiting for COM1...\n";
inline constexpr char kStarted[] = "\nEverything is ready\n\nRunning...\nPress ESC to quit\n";

// The set-up of the stand-in build (the real program over a stand-in
// uinput kernel) on COM1 and device 1, up to its first pass.
inline const std::string kStandInSetUp = std::string("Starting...\n\n") + kCreatingJoystick +
                                         "Driver found:\nVendor:Linux, Product:uinput, Ver:stand-in\n" +
                                         "vJoy Device 1 is free\nAcquired vJoy Interface number 1\n" + kReady;
inline const std::string kTeardown = std::string(kSerialClosed) + kJoystickDisconnected;

// What the program prints after the dialogue on a machine without
// /dev/uinput, up to the wait for a key: the run ends at the joystick
// driver, before any port is opened.
inline const std::string kRunWithoutUinput =
    std::string(kStarting) + kDriverNotEnabled + kNoJoystickQuit + kClosingDown + kPause;

// What reaches the joystick for one fed reply, and the line logged for it.
struct Report {
  long x, y, z, rx;
  int button;
};

inline std::string LogLine(const Report& report) {
  char line[160];
  std::snprintf(line, sizeof line, "L vert: %-5ld | L hori: %-5ld | R vert: %-5ld | R hori: %-5ld | btn: %d\n",
                report.y, report.x, report.rx, report.z, report.button);
  return line;
}

inline std::string LogOf(const std::vector<Report>& reports) {
  std::string log;
  for (const Report& report : reports) log += LogLine(report);
  return log;
}

inline bool EndsWith(const std::string& text, const std::string& ending) {
  return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

}  // namespace stickbridge::testing
