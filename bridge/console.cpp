#include "bridge/console.h"

#include <cstdio>

namespace stickbridge {

void StandardOutputConsole::Write(const char* text, std::size_t length) {
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}

void StandardOutputConsole::WriteError(const char* text, std::size_t length) {
  // Whatever standard output still holds belongs before the cause.
  std::fflush(stdout);
  std::fwrite(text, 1, length, stderr);
  std::fflush(stderr);
}

}  // namespace stickbridge
