#pragma once

#include <cstddef>
#include <cstdint>

#include "feeder/joystick_feeder.h"

namespace stickbridge {

// Where the link is, as the view shows it.
enum class LinkState { kRunning, kWaiting, kLost };

// Everything one line of the view shows.
struct ViewFigures {
  LinkState state = LinkState::kRunning;
  int fedPerSecond = 0;
  int pollsPerSecond = 0;
  FedValues fed;
  unsigned long droppedReplies = 0;
};

// The widest line the view writes: one column short of an 80-column
// console, whose cursor would otherwise wrap onto the next line.
constexpr std::size_t kViewWidth = 79;
using ViewLine = char[kViewWidth + 1];

// The view's line, in plain ASCII and without a line end, e.g.
// "run  100/100 X[  1000  ] Y[##   0  ] Z[  2000##] Rx[  1499# ] B1 1 drop 3":
// the link's state, reports fed per second out of polls per second, each
// axis's value inside a gauge whose marks grow from the centre towards the
// stick's side, button 1 and the replies dropped so far. Returns its
// length, at most kViewWidth.
std::size_t FormatViewLine(const ViewFigures& figures, ViewLine& line);

// Counts what happens in a run's passes and turns it into the figures per
// second of the last whole second of the clock.
class PassRates {
 public:
  // One pass at the clock's time now. True when a second ended before it,
  // whose figures are then those given; the pass counts in the next.
  bool Pass(std::int64_t nowMicroseconds, bool polled, bool fed);
  int FedPerSecond() const { return fedPerSecond_; }
  int PollsPerSecond() const { return pollsPerSecond_; }

 private:
  static int PerSecond(int count, std::int64_t microseconds);

  std::int64_t secondBegan_ = -1;
  int polls_ = 0;
  int fed_ = 0;
  int fedPerSecond_ = 0;
  int pollsPerSecond_ = 0;
};

}  // namespace stickbridge
