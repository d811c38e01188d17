#include "base/text_output.h"

#include <cstdarg>
#include <cstdio>

namespace stickbridge {

namespace {

// Formats into text and returns the length that fits, 0 when nothing does.
std::size_t FormatFitted(char (&text)[1024], const char* format, va_list arguments) {
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  if (length <= 0) return 0;
  return static_cast<std::size_t>(length) < sizeof text ? static_cast<std::size_t>(length) : sizeof text - 1;
}

}  // namespace

void Print(TextOutput& output, const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  const std::size_t length = FormatFitted(text, format, arguments);
  va_end(arguments);
  if (length > 0) output.Write(text, length);
}

bool TryPrint(TextOutput& output, const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  const std::size_t length = FormatFitted(text, format, arguments);
  va_end(arguments);
  return length == 0 || output.TryWrite(text, length);
}

void PrintNotice(TextOutput& output, const std::string& notice) {
  if (notice.empty()) return;
  const std::string line = "stickbridge: " + notice + "\n";
  output.WriteError(line.data(), line.size());
}

void PrintCause(TextOutput& output, const SystemError& cause) {
  if (!cause.IsSet()) return;
  PrintNotice(output, cause.call + (cause.subject.empty() ? "" : " " + cause.subject) + ": " + cause.text);
  PrintNotice(output, cause.remedy);
}

}  // namespace stickbridge
