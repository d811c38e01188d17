#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "bridge/console.h"
#include "feeder/joystick_driver.h"
#include "serial/serial_port.h"

namespace stickbridge {

// What the platform the program was built for supplies: the console on the
// process's own standard streams, its serial port and its joystick driver.
// Each platform defines all three in its bridge/<platform>/system.cpp.
std::unique_ptr<Console> MakeSystemConsole();
std::unique_ptr<SerialPort> MakeSystemSerialPort();
std::unique_ptr<JoystickDriver> MakeSystemJoystickDriver();

// What the process sets up first, before it opens or loads anything of its
// own: on Linux its three standard streams, so that no port or device of
// the program's can take the number of one that was closed when the
// program was started; on Windows its search for libraries, which from
// then on never looks in the current folder or on PATH. Defined in
// bridge/<platform>/process_start.cpp.
void StartProcess();

// Puts the program's own text (UTF-8) on standard output or standard error
// so that it reads right there, whatever the stream is. Defined in
// bridge/<platform>/standard_streams.cpp.
void WriteStandardText(std::FILE* stream, const std::string& text);

// True when standard output is a terminal (a console window, a tty) that
// draws a line rewritten in place; false for a pipe or a file. Defined
// beside WriteStandardText.
bool StandardOutputIsTerminal();

}  // namespace stickbridge
