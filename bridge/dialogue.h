#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "bridge/console.h"

namespace stickbridge {

// What the dialogue takes for an answer below 1, and so the settings a
// command line that does not give them takes too.
constexpr std::int32_t kDefaultPortNumber = 3;
constexpr std::int32_t kDefaultDeviceId = 1;

// How much of a line an answer is read from: its first kAnswerBytes make
// the answer, the rest of the line is passed over, and a line longer than
// kLongestAnswerLine (its line break not counted) ends its answer there,
// the next answer beginning with the byte after.
constexpr std::size_t kAnswerBytes = 4 * 1024;
constexpr std::size_t kLongestAnswerLine = kAnswerBytes + 64 * 1024;

struct BridgeSettings {
  char portName[100];
  std::int32_t deviceId;
  bool disableLogging;
};

// The C library's atoi reading of an answer (leading white space, optional
// sign, the digits up to the first other character, 0 without any), except
// that a number beyond 32 bits saturates instead of being undefined.
std::int32_t ParseAnswer(const std::string& answer);

// Asks the three start-up questions on the console and reads each answer as
// one line of the input, within the bounds above, into the same reused text.
BridgeSettings AskSettings(std::istream& input, Console& console);

}  // namespace stickbridge
