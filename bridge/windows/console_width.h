#pragma once

#include "base/windows/windows_api.h"

namespace stickbridge {

// The system calls behind the console's width. The program uses the real
// ones; a test stands in its own.
struct Win32ConsoleWidthCalls {
  HANDLE(WINAPI* getStdHandle)(DWORD);
  BOOL(WINAPI* getConsoleScreenBufferInfo)(HANDLE, PCONSOLE_SCREEN_BUFFER_INFO);

  static Win32ConsoleWidthCalls System();
};

// How many columns wide the screen buffer of the console that standard
// output writes to is: where the console wraps a line, whatever part of it
// the window shows. 0 when standard output is no console.
//
// Asked afresh at each drawing of the view rather than kept up to date
// from the console's size events: those come only through console input,
// which the program leaves to the closing "pause", and the question costs
// one call into the console ten times a second.
int ConsoleColumns(const Win32ConsoleWidthCalls& calls);

}  // namespace stickbridge
