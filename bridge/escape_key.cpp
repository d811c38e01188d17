#include "bridge/escape_key.h"

namespace stickbridge {

namespace {

constexpr unsigned char kEscape = 0x1B;

// Skips the rest of a sequence whose ESC has been passed; at is the byte
// after it. Returns where scanning goes on.
std::size_t SkipSequence(const unsigned char* bytes, std::size_t count, std::size_t at) {
  if (bytes[at] == kEscape) return at;  // ESC ESC: the second one starts afresh
  if (bytes[at] == '[') {
    // Control sequence: parameters and intermediates up to a final byte.
    for (++at; at < count; ++at) {
      if (bytes[at] >= 0x40 && bytes[at] <= 0x7E) return at + 1;
    }
    return count;
  }
  if (bytes[at] == 'O') return at + 2 < count ? at + 2 : count;  // SS3: one more byte
  return at + 1;                                                 // Alt with a key
}

}  // namespace

bool EscapeKeyDetector::Take(const unsigned char* bytes, std::size_t count) {
  std::size_t at = 0;
  if (escapeEndedLastRead_) {
    escapeEndedLastRead_ = false;
    if (count == 0) return true;
    at = SkipSequence(bytes, count, 0);
  }
  while (at < count) {
    if (bytes[at] != kEscape) {
      ++at;
    } else if (at + 1 == count) {
      escapeEndedLastRead_ = true;
      return false;
    } else {
      at = SkipSequence(bytes, count, at + 1);
    }
  }
  return false;
}

}  // namespace stickbridge
