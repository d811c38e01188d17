#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "bridge/console.h"

namespace stickbridge {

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
// one line of the input into the same reused text.
BridgeSettings AskSettings(std::istream& input, Console& console);

}  // namespace stickbridge
