#include "bridge/live_view.h"

#include <cstdio>

namespace stickbridge {

namespace {

constexpr std::int64_t kSecond = 1000000;
// Each half of a gauge has this many marks, one for every kMarkStep of the
// stick's way from the centre, rounded.
constexpr int kMarksPerSide = 2;
constexpr std::int32_t kMarkStep = (kAxisMaximum - kAxisCentre) / kMarksPerSide;

const char* StateName(LinkState state) {
  switch (state) {
    case LinkState::kRunning:
      return "run ";
    case LinkState::kWaiting:
      return "wait";
    case LinkState::kLost:
      return "lost";
  }
  return "?   ";
}

// How many marks a stick this far from the centre earns on its side.
int Marks(std::int64_t distance) {
  const std::int64_t marks = (distance + kMarkStep / 2) / kMarkStep;
  return marks > kMarksPerSide ? kMarksPerSide : static_cast<int>(marks);
}

struct Gauge {
  char low[kMarksPerSide + 1];
  char high[kMarksPerSide + 1];
};

// The marks either side of the value: the low side's grow leftwards from
// the value, the high side's rightwards.
Gauge GaugeOf(std::int32_t value) {
  Gauge gauge = {"  ", "  "};
  const std::int64_t offset = std::int64_t{value} - kAxisCentre;
  const int marks = Marks(offset < 0 ? -offset : offset);
  for (int mark = 0; mark < marks; ++mark) {
    if (offset < 0) gauge.low[kMarksPerSide - 1 - mark] = '#';
    if (offset > 0) gauge.high[mark] = '#';
  }
  return gauge;
}

}  // namespace

std::size_t FormatViewLine(const ViewFigures& figures, ViewLine& line) {
  const Gauge x = GaugeOf(figures.fed.x), y = GaugeOf(figures.fed.y), z = GaugeOf(figures.fed.z),
              rx = GaugeOf(figures.fed.rx);
  const int length = std::snprintf(
      line, sizeof line, "%s %3d/%-3d X[%s%4d%s] Y[%s%4d%s] Z[%s%4d%s] Rx[%s%4d%s] B1 %d drop %lu",
      StateName(figures.state), figures.fedPerSecond, figures.pollsPerSecond, x.low, static_cast<int>(figures.fed.x),
      x.high, y.low, static_cast<int>(figures.fed.y), y.high, z.low, static_cast<int>(figures.fed.z), z.high, rx.low,
      static_cast<int>(figures.fed.rx), rx.high, figures.fed.button ? 1 : 0, figures.droppedReplies);
  if (length < 0) return 0;
  return static_cast<std::size_t>(length) < sizeof line ? static_cast<std::size_t>(length) : kViewWidth;
}

bool PassRates::Pass(std::int64_t nowMicroseconds, bool polled, bool fed) {
  if (secondBegan_ < 0) secondBegan_ = nowMicroseconds;
  const std::int64_t elapsed = nowMicroseconds - secondBegan_;
  const bool secondEnded = elapsed >= kSecond;
  if (secondEnded) {
    fedPerSecond_ = PerSecond(fed_, elapsed);
    pollsPerSecond_ = PerSecond(polls_, elapsed);
    secondBegan_ = nowMicroseconds;
    polls_ = 0;
    fed_ = 0;
  }
  polls_ += polled ? 1 : 0;
  fed_ += fed ? 1 : 0;
  return secondEnded;
}

int PassRates::PerSecond(int count, std::int64_t microseconds) {
  return static_cast<int>((std::int64_t{count} * kSecond + microseconds / 2) / microseconds);
}

}  // namespace stickbridge
