#pragma once

#include <cstddef>
#include <cstdint>

#include "bridge/bridge_run.h"
#include "feeder/joystick_feeder.h"

namespace stickbridge {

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

// The widest line the view may write on a terminal this many columns wide
// without ever moving the cursor to the next line: one column short of it,
// and kViewWidth on one of 80 columns or more or of a width not known (0).
std::size_t ViewWidthFor(int columns);

// The view's line, in plain ASCII and without a line end, e.g.
// "run  100/100 X[  1000  ] Y[##   0  ] Z[  2000##] Rx[  1499# ] B1 1 drop 3":
// the link's state, reports fed per second out of polls per second, each
// axis's value inside a gauge whose marks grow from the centre towards the
// stick's side, button 1 and the replies dropped so far. Returns its
// length, at most width.
//
// At kViewWidth it is always that whole line, cut at the width if its
// figures are too long for it. Narrower, it is the first of these forms
// that fits whole, each dropping what is needed least of the one before
// (with the terminal's columns from which each fits, for figures of the
// usual widths):
//   the whole line               74  "run  100/100 X[##   0  ] ... B1 1 drop 3"
//   without the dropped replies  67  "run  100/100 X[##   0  ] ... B1 1"
//   without the button           62  "run  100/100 X[##   0  ] ... Rx[  2000##]"
//   gauges of one mark a side    54  "run  100/100 X[#   0 ] ... Rx[ 2000#]"
//   no gauges                    42  "run  100/100 X    0 Y  999 Z 1000 Rx 2000"
//   no axis names                33  "run  100/100    0  999 1000 2000"
//   the values of Rx, Z, Y, X go 28  "run  100/100    0  999 1000" ... 13 "run  100/100"
//   reports fed per second alone  9  "run  100"
//   the state alone               5  "wait"
// and below that the state cut to the width. So the state stays longest,
// then the rates, then the sticks' values, each in the same columns
// whatever the figures, and a figure is shown whole or not at all.
std::size_t FormatViewLine(const ViewFigures& figures, ViewLine& line, std::size_t width = kViewWidth);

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
