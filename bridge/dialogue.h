#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

#include "base/text_output.h"
#include "bridge/run_settings.h"

namespace stickbridge {

// How much of a line an answer is read from: its first kAnswerBytes make
// the answer, the rest of the line is passed over, and a line longer than
// kLongestAnswerLine (its line break not counted) ends its answer there,
// the next answer beginning with the byte after.
constexpr std::size_t kAnswerBytes = 4 * 1024;
constexpr std::size_t kLongestAnswerLine = kAnswerBytes + 64 * 1024;

// The C library's atoi reading of an answer (leading white space, optional
// sign, the digits up to the first other character, 0 without any), except
// that a number beyond 32 bits saturates instead of being undefined.
std::int32_t ParseAnswer(const std::string& answer);

// Asks the three start-up questions on the console and reads each answer as
// one line of the input, within the bounds above, into the same reused
// text; sets the port, the device and logging of the settings from them.
void AskSettings(std::istream& input, TextOutput& console, RunSettings& settings);

}  // namespace stickbridge
