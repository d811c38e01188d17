#pragma once

#include <cstdint>
#include <string>

namespace stickbridge {

// Reads a whole number as the program takes one wherever it is exact (an
// option's value, a port's number): decimal digits only, leading zeros too,
// at most ten of them, without sign or space, up to the largest 32-bit
// number. False, with number untouched, for any other text. The dialogue's
// lenient reading is for typed answers.
bool ReadWholeNumber(const std::string& text, std::int32_t& number);

}  // namespace stickbridge
