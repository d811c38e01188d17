// Arbitrary standard input to the start-up dialogue. The settings it
// produces and the prompts it prints are compared with what the dialogue's
// rules, written out again here from scratch, say they must be: three
// lines read into one reused text, each read as atoi would (saturating
// instead of overflowing), then the defaults.
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include "bridge/dialogue.h"
#include "tests/support/expected_text.h"
#include "tests/support/scripted_console.h"

namespace {

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "dialogue_fuzzer: %s\n", what.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

// The three answers as line reads on one reused text see them. A read that
// meets the end of the input before taking a character leaves the text
// empty; once a read has met the end, the stream is spent and later reads
// leave the text untouched.
class LineReader {
 public:
  explicit LineReader(const std::string& input) : input_(input) {}

  void ReadInto(std::string& text) {
    if (ended_) return;
    text.clear();
    const std::size_t lineEnd = input_.find('\n', at_);
    if (lineEnd == std::string::npos) {
      text = input_.substr(at_);
      at_ = input_.size();
      ended_ = true;
      return;
    }
    text = input_.substr(at_, lineEnd - at_);
    at_ = lineEnd + 1;
  }

 private:
  const std::string& input_;
  std::size_t at_ = 0;
  bool ended_ = false;
};

// atoi's reading, with a number too large for 32 bits pinned to the nearest
// end of the range. The text is seen as a C string, so it ends at a NUL.
std::int32_t AtoiSaturating(const std::string& text) {
  const char* at = text.c_str();
  while (std::isspace(static_cast<unsigned char>(*at))) ++at;
  bool negative = false;
  if (*at == '+' || *at == '-') negative = *at++ == '-';
  while (*at == '0') ++at;
  std::size_t digits = 0;
  while (std::isdigit(static_cast<unsigned char>(at[digits]))) ++digits;
  if (digits == 0) return 0;
  // Eleven significant digits are beyond 32 bits whatever they are, and
  // anything up to that fits a long long without overflow.
  if (digits > 10)
    return negative ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
  const std::string run(at, digits);
  errno = 0;
  long long value = std::strtoll(run.c_str(), nullptr, 10);
  if (errno != 0) Fail("strtoll failed on a run of ten digits or fewer");
  if (negative) value = -value;
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  LineReader reader(input);
  std::string answer;
  reader.ReadInto(answer);
  const std::int32_t portAnswer = AtoiSaturating(answer);
  reader.ReadInto(answer);
  const std::int32_t deviceAnswer = AtoiSaturating(answer);
  reader.ReadInto(answer);
  const std::int32_t loggingAnswer = AtoiSaturating(answer);

  char expectedPort[100];
  std::snprintf(expectedPort, sizeof expectedPort, "COM%d", portAnswer < 1 ? 3 : static_cast<int>(portAnswer));
  const std::int32_t expectedDevice = deviceAnswer < 1 ? 1 : deviceAnswer;
  const bool expectedLoggingOff = loggingAnswer != 0;

  std::istringstream standardInput(input);
  stickbridge::testing::ScriptedConsole console;
  stickbridge::RunSettings settings;
  stickbridge::AskSettings(standardInput, console, settings);

  if (settings.portName != expectedPort) {
    Fail(std::string("port name ") + settings.portName + ", expected " + expectedPort);
  }
  if (settings.deviceId != expectedDevice) {
    Fail("device " + std::to_string(settings.deviceId) + ", expected " + std::to_string(expectedDevice));
  }
  if (settings.disableLogging != expectedLoggingOff) {
    Fail(std::string("logging ") + (settings.disableLogging ? "off" : "on") + ", expected " +
         (expectedLoggingOff ? "off" : "on"));
  }
  if (console.transcript != stickbridge::testing::kPrompts) Fail("the prompts differ: " + console.transcript);
  return 0;
}
