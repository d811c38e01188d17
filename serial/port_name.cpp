/*
 * Converts between COMn names and their numbers; ComNumber checks the prefix and leaves the digits
 * to PortNumber.
 */
#include "serial/port_name.h"

#include <cstdint>

namespace stickbridge {

int PortNumber(const std::string& digits) {
  // Ten digits cannot overflow the 64-bit sum, so 9999999999 is read whole and then fails the
  // range check.
  if (digits.empty() || digits.size() > 10) return 0;
  std::int64_t number = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') return 0;
    number = number * 10 + (digit - '0');
  }
  return number >= 1 && number <= kHighestComNumber ? static_cast<int>(number) : 0;
}

int ComNumber(const std::string& name) {
  const bool com = name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
                   (name[2] == 'M' || name[2] == 'm');
  return com ? PortNumber(name.substr(3)) : 0;
}

std::string ComName(int number) { return "COM" + std::to_string(number); }

}  // namespace stickbridge
