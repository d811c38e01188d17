#include "bridge/windows/command_text.h"

#include "base/windows/windows_api.h"

namespace stickbridge {

std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int count = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (count <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), count);
  return wide;
}

std::wstring QuotedArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are plain unless a quote follows them.
    const std::size_t written = c == L'"' ? 2 * backslashes + 1 : backslashes;
    quoted.append(written, L'\\');
    quoted += c;
    backslashes = 0;
  }
  // The closing quote follows: the backslashes before it are doubled.
  quoted.append(2 * backslashes, L'\\');
  quoted += L'"';
  return quoted;
}

std::wstring CommandLineOf(const std::wstring& program, const std::vector<std::string>& arguments) {
  std::wstring line = L"\"" + program + L"\"";
  for (const std::string& argument : arguments) line += L" " + QuotedArgument(WideFromUtf8(argument));
  return line;
}

}  // namespace stickbridge
