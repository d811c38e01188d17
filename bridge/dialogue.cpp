#include "bridge/dialogue.h"

#include <cstdint>
#include <cstdio>
#include <istream>
#include <limits>

namespace stickbridge {

namespace {

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kSmallest = std::numeric_limits<std::int32_t>::min();

std::int32_t AskNumber(std::istream& input, std::string& answer, Console& console, const char* prompt) {
  Print(console, "%s", prompt);
  std::getline(input, answer);
  return ParseAnswer(answer);
}

}  // namespace

std::int32_t ParseAnswer(const std::string& answer) {
  std::size_t at = 0;
  while (at < answer.size() && IsCSpace(answer[at])) ++at;
  bool negative = false;
  if (at < answer.size() && (answer[at] == '+' || answer[at] == '-')) negative = answer[at++] == '-';
  // Accumulate the magnitude one past the 32-bit range at most, so that any
  // number of digits ends in a clamp rather than an overflow.
  std::int64_t magnitude = 0;
  for (; at < answer.size() && IsDigit(answer[at]); ++at) {
    if (magnitude <= kLargest) magnitude = magnitude * 10 + (answer[at] - '0');
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > kLargest) return static_cast<std::int32_t>(kLargest);
  if (value < kSmallest) return static_cast<std::int32_t>(kSmallest);
  return static_cast<std::int32_t>(value);
}

BridgeSettings AskSettings(std::istream& input, Console& console) {
  BridgeSettings settings{};
  // One text serves all three answers: once the input has ended, a later
  // read leaves it as it was and the next question parses it again.
  std::string answer;

  // The prompts are the program's own words, misspellings included, as
  // users and their scripts know them.
  std::int32_t port = AskNumber(input, answer, console, "Select port number (default COM \"3\"): ");
  if (port < 1) port = 3;
  std::snprintf(settings.portName, sizeof settings.portName, "COM%d", static_cast<int>(port));

  settings.deviceId = AskNumber(input, answer, console, "Select vJoy configration (default \"1\"): ");
  if (settings.deviceId < 1) settings.deviceId = 1;

  settings.disableLogging = AskNumber(input, answer, console, "Disalbe logging? 1 for off (default \"0\"): ") != 0;
  return settings;
}

}  // namespace stickbridge
