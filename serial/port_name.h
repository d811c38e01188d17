#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace stickbridge {

// A numbered serial port is named "COMn", as Windows names it, on every
// platform: the dialogue's answer, --port and the ports' lists speak of it
// so. Its n runs from 1 to kHighestComNumber, the 32-bit range.
constexpr int kHighestComNumber = std::numeric_limits<std::int32_t>::max();

// The n of a port given by its number alone, a whole number as
// ReadWholeNumber (base/whole_number.h) reads it, from 1 to
// kHighestComNumber; 0 for any other text.
int PortNumber(const std::string& digits);

// The n of "COMn", "COM" in any case and n as PortNumber reads it; 0 for
// any other name.
int ComNumber(const std::string& name);

// "COMn" for n.
std::string ComName(int number);

}  // namespace stickbridge
