#include "base/whole_number.h"

#include <limits>

namespace stickbridge {

bool ReadWholeNumber(const std::string& text, std::int32_t& number) {
  if (text.empty() || text.size() > 10) return false;
  std::int64_t value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return false;
    value = value * 10 + (digit - '0');
  }
  if (value > std::numeric_limits<std::int32_t>::max()) return false;
  number = static_cast<std::int32_t>(value);
  return true;
}

}  // namespace stickbridge
