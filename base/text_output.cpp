#include "base/text_output.h"

#include <cstdarg>
#include <cstdio>

namespace stickbridge {

namespace {

// Formats and hands the text to send: from a fixed buffer, so that printing
// does not allocate, or, for the rare longer line (a long port path), from
// a text made to its size, so that no line is ever cut.
template <typename Send>
bool SendFormatted(const Send& send, const char* format, va_list arguments) {
  char text[1024];
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(text, sizeof text, format, arguments);
  bool sent = true;
  if (length > 0 && static_cast<std::size_t>(length) < sizeof text) {
    sent = send(text, static_cast<std::size_t>(length));
  } else if (length > 0) {
    std::string longer(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(longer.data(), longer.size(), format, again);
    sent = send(longer.data(), static_cast<std::size_t>(length));
  }
  va_end(again);
  return sent;
}

}  // namespace

void Print(TextOutput& output, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  SendFormatted(
      [&output](const char* text, std::size_t length) {
        output.Write(text, length);
        return true;
      },
      format, arguments);
  va_end(arguments);
}

bool TryPrint(TextOutput& output, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const bool sent = SendFormatted(
      [&output](const char* text, std::size_t length) { return output.TryWrite(text, length); }, format, arguments);
  va_end(arguments);
  return sent;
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
