#include "serial/port_name.h"

#include <cstdint>

#include "base/whole_number.h"

namespace stickbridge {

int PortNumber(const std::string& digits) {
  std::int32_t number = 0;
  return ReadWholeNumber(digits, number) && number >= 1 ? number : 0;
}

int ComNumber(const std::string& name) {
  const bool com = name.size() > 3 && (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
                   (name[2] == 'M' || name[2] == 'm');
  return com ? PortNumber(name.substr(3)) : 0;
}

std::string ComName(int number) { return "COM" + std::to_string(number); }

}  // namespace stickbridge
