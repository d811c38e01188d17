#pragma once

#include <cstddef>

namespace stickbridge {

// Tells the ESC key from the escape sequences that arrow, function and Alt
// keys send through a terminal. Those arrive together in one burst, so an
// ESC byte that ends a read is judged only at the next read: if nothing
// has followed it by then, it was the ESC key.
class EscapeKeyDetector {
 public:
  // Takes one read's bytes (possibly none); true when the ESC key was pressed.
  bool Take(const unsigned char* bytes, std::size_t count);

 private:
  bool escapeEndedLastRead_ = false;
};

}  // namespace stickbridge
