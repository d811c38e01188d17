#pragma once

#include <cstddef>
#include <string>

#include "base/system_error.h"

#if defined(__GNUC__)
#define STICKBRIDGE_PRINTF_FORMAT(formatIndex, firstArgument) \
  __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define STICKBRIDGE_PRINTF_FORMAT(formatIndex, firstArgument)
#endif

namespace stickbridge {

// Where the serial link and the joystick feeder put their lines: the
// console's standard output for the program's own texts, standard error for
// the causes behind its failures. It is all those layers know of the console.
class TextOutput {
 public:
  virtual ~TextOutput() = default;
  // Puts text on standard output at once, so a reader on a pipe sees it live.
  virtual void Write(const char* text, std::size_t length) = 0;
  // Puts text on standard error at once.
  virtual void WriteError(const char* text, std::size_t length) = 0;
  // Puts a line on standard output only if it can take the line without
  // waiting; false when the line was dropped instead. For lines that may be
  // lost but must never hold up their writer. An output that cannot tell
  // writes the line as Write does.
  virtual bool TryWrite(const char* text, std::size_t length) {
    Write(text, length);
    return true;
  }
};

// printf-style output of whole texts, formatted into a fixed buffer so that
// printing allocates nothing unless a text is longer than 1,023 bytes.
void Print(TextOutput& output, const char* format, ...) STICKBRIDGE_PRINTF_FORMAT(2, 3);
// Print through TryWrite: false when the output dropped the text.
bool TryPrint(TextOutput& output, const char* format, ...) STICKBRIDGE_PRINTF_FORMAT(2, 3);

// One line on standard error: "stickbridge: " and the notice. Prints
// nothing for an empty one.
void PrintNotice(TextOutput& output, const std::string& notice);

// One line on standard error naming the failed call, its subject and the
// error, e.g. "stickbridge: open /dev/ttyACM0: Device or resource busy",
// and a second line with the remedy when there is one. Prints nothing for a
// cause that was never set.
void PrintCause(TextOutput& output, const SystemError& cause);

}  // namespace stickbridge
