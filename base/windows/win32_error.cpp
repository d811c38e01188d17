/*
 * Turns a Windows error code into a SystemError with UTF-8 text: the system's wide message is
 * fetched, converted, freed and trimmed, and a code without a message gets its number as text
 * instead.
 */
#include "base/windows/win32_error.h"

namespace stickbridge {

std::string Utf8FromWide(const wchar_t* wide) {
  if (wide == nullptr || *wide == L'\0') return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  // Given -1 as length, the call counts the terminating null too: "abc" gives 4, cut back to 3
  // below. A size of 1 or less leaves no text to convert.
  if (size <= 1) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, &text[0], size, nullptr, nullptr);
  text.resize(static_cast<std::size_t>(size - 1));
  return text;
}

SystemError Win32Error(const char* call, std::string subject, DWORD code) {
  wchar_t* message = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::string text = length > 0 ? Utf8FromWide(message) : std::string();
  // FormatMessageW allocated this buffer, so it is freed here, after the conversion has copied it.
  if (message != nullptr) LocalFree(message);
  // The system's messages end in a line break (and often a full stop before it).
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return {call, std::move(subject), static_cast<long>(code), std::move(text)};
}

}  // namespace stickbridge
