#include "bridge/dialogue.h"

#include <cstdint>
#include <istream>
#include <limits>
#include <streambuf>

#include "serial/port_name.h"

namespace stickbridge {

namespace {

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kSmallest = std::numeric_limits<std::int32_t>::min();

// What of an answer is kept: its number's sign and up to this many
// characters from its first significant digit on. Eleven digits already
// leave the 32-bit range, so the margin changes no reading.
constexpr std::size_t kKeptCharacters = 32;

// Reads one line as std::getline does, a read after the input's end
// included (it fails and leaves the answer as it was), but keeps only what
// ParseAnswer can use: leading white space and leading zeros are passed
// over and the rest is cut short, so a line of any length takes no memory;
// and it reads no further than kLongestAnswerLine, so that an endless line
// (an input from /dev/zero) cannot keep a question reading for ever.
void ReadAnswer(std::istream& input, std::string& answer) {
  const std::istream::sentry ready(input, true);
  if (!ready) return;
  answer.clear();
  std::streambuf& source = *input.rdbuf();
  bool extracted = false;
  bool inNumber = false;  // past the white space, the sign and the leading zeros
  for (std::size_t taken = 0; taken < kLongestAnswerLine; ++taken) {
    const int next = source.sbumpc();
    if (next == std::char_traits<char>::eof()) {
      input.setstate(extracted ? std::ios::eofbit : std::ios::eofbit | std::ios::failbit);
      return;
    }
    extracted = true;
    const char c = static_cast<char>(next);
    if (c == '\n') return;
    if (taken >= kAnswerBytes) continue;
    if (!inNumber) {
      if (answer.empty() && IsCSpace(c)) continue;
      if (answer.empty() && (c == '+' || c == '-')) {
        answer.push_back(c);
        continue;
      }
      if (c == '0') {
        // One zero stands for them all, so "0" still reads as a number.
        if (answer.empty() || answer.back() != '0') answer.push_back(c);
        continue;
      }
      inNumber = true;
      // The kept zero gives way to the first other digit; before anything
      // else it is the number itself.
      if (IsDigit(c) && !answer.empty() && answer.back() == '0') answer.pop_back();
    }
    if (answer.size() < kKeptCharacters) answer.push_back(c);
  }
  // The answer ends at the bound; a line break just there is still its own.
  if (source.sgetc() == '\n') source.sbumpc();
}

std::int32_t AskNumber(std::istream& input, std::string& answer, TextOutput& console, const char* prompt) {
  Print(console, "%s", prompt);
  ReadAnswer(input, answer);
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

void AskSettings(std::istream& input, TextOutput& console, RunSettings& settings) {
  // One text serves all three answers: once the input has ended, a later
  // read leaves it as it was and the next question parses it again.
  std::string answer;

  // The prompts are the program's own words, misspellings included, as
  // users and their scripts know them.
  std::int32_t port = AskNumber(input, answer, console, "Select port number (default COM \"3\"): ");
  if (port < 1) port = kDefaultPortNumber;
  settings.portName = ComName(port);

  settings.deviceId = AskNumber(input, answer, console, "Select vJoy configration (default \"1\"): ");
  if (settings.deviceId < 1) settings.deviceId = kDefaultDeviceId;

  settings.disableLogging = AskNumber(input, answer, console, "Disalbe logging? 1 for off (default \"0\"): ") != 0;
}

}  // namespace stickbridge
