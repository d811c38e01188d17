#pragma once

#include <cstddef>
#include <cstdio>

#include "bridge/windows/console_calls.h"

namespace stickbridge {

// Puts UTF-8 text on one of the standard streams so that it reads right.
// A console decodes the bytes a program writes with its output code page
// (437, 850, 1252... on real Windows, never UTF-8 by default), so text
// beyond ASCII, such as the system's own error texts or a path under
// C:\Users\José, goes to a console handle as UTF-16 through WriteConsoleW;
// a file or a pipe gets the UTF-8 bytes as they are, and so does whatever
// a console refused. Whatever the stream still buffers goes first.
void WriteUtf8(const Win32ConsoleCalls& calls, DWORD standardHandle, std::FILE* stream, const char* text,
               std::size_t length);

// Hands UTF-8 text to a console as UTF-16; the bytes of it the console
// took, in whole characters (all of them unless it refused a piece).
std::size_t WriteUtf8ToConsole(const Win32ConsoleCalls& calls, HANDLE console, const char* text, std::size_t length);

// Writes bytes to a file or a pipe handle, each LF as CR LF when the C
// runtime's stream on it is in text mode, so that the bytes are those its
// stdio would write; false when the handle failed.
bool WriteBytes(const Win32ConsoleCalls& calls, HANDLE handle, const char* text, std::size_t length,
                bool lineEndsAsCrLf);

// True when the C runtime writes the stream in text mode (each LF as CR LF).
bool WritesLineEndsAsCrLf(std::FILE* stream);

}  // namespace stickbridge
