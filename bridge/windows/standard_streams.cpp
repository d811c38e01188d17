#include "base/windows/windows_api.h"
#include "bridge/system.h"
#include "bridge/windows/console.h"

namespace stickbridge {

void WriteStandardText(std::FILE* stream, const std::string& text) {
  WriteUtf8(Win32ConsoleCalls::System(), stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE, stream, text.data(),
            text.size());
}

// A console answers GetConsoleMode; a pipe, a file or NUL does not.
bool StandardOutputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != FALSE;
}

}  // namespace stickbridge
