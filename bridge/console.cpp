#include "bridge/console.h"

#include <cstdarg>
#include <cstdio>

namespace stickbridge {

void Print(Console& console, const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (length <= 0) return;
  const std::size_t fitted =
      static_cast<std::size_t>(length) < sizeof text ? static_cast<std::size_t>(length) : sizeof text - 1;
  console.Write(text, fitted);
}

void StandardOutputConsole::Write(const char* text, std::size_t length) {
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}

}  // namespace stickbridge
