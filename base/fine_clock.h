#pragma once

#include <cstdint>

namespace stickbridge {

// A clock for waits far shorter than a pass of the poll cycle, such as the
// serial link's wait for the rest of a reply. It is all the link knows of
// the console's clock.
class FineClock {
 public:
  virtual ~FineClock() = default;
  // Microseconds since some fixed moment; never goes back.
  virtual std::int64_t NowMicroseconds() = 0;
  // Waits about this long, possibly a little longer. A stop request does not
  // cut it short: the waits it serves last a few milliseconds, and the stop
  // is taken at the top of the next pass.
  virtual void SleepMicroseconds(int microseconds) = 0;
};

}  // namespace stickbridge
