#include "bridge/live_view.h"

#include <cstdarg>
#include <cstdio>

namespace stickbridge {

namespace {

constexpr std::int64_t kSecond = 1000000;
// The whole line's gauges have this many marks a side, one for every
// (kAxisMaximum - kAxisCentre) / marks of the stick's way from the centre,
// rounded.
constexpr int kMarksPerSide = 2;

// What one form of the line shows, beside the link's state.
struct LineForm {
  bool droppedReplies;
  bool button;
  int marksPerSide;  // 0: no gauge
  bool axisNames;
  int axes;  // how many of X, Y, Z, Rx, in that order
  bool polls;
  bool fed;
};

// Richest first; the order FormatViewLine's declaration gives.
constexpr LineForm kForms[] = {
    {true, true, kMarksPerSide, true, 4, true, true},
    {false, true, kMarksPerSide, true, 4, true, true},
    {false, false, kMarksPerSide, true, 4, true, true},
    {false, false, 1, true, 4, true, true},
    {false, false, 0, true, 4, true, true},
    {false, false, 0, false, 4, true, true},
    {false, false, 0, false, 3, true, true},
    {false, false, 0, false, 2, true, true},
    {false, false, 0, false, 1, true, true},
    {false, false, 0, false, 0, true, true},
    {false, false, 0, false, 0, false, true},
    {false, false, 0, false, 0, false, false},
};
constexpr const char* kAxisNames[] = {"X", "Y", "Z", "Rx"};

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
int Marks(std::int64_t distance, int marksPerSide) {
  const std::int64_t step = (kAxisMaximum - kAxisCentre) / marksPerSide;
  const std::int64_t marks = (distance + step / 2) / step;
  return marks > marksPerSide ? marksPerSide : static_cast<int>(marks);
}

struct Gauge {
  char low[kMarksPerSide + 1] = {};
  char high[kMarksPerSide + 1] = {};
};

// The marks either side of the value: the low side's grow leftwards from
// the value, the high side's rightwards.
Gauge GaugeOf(std::int32_t value, int marksPerSide) {
  Gauge gauge;
  for (int mark = 0; mark < marksPerSide; ++mark) gauge.low[mark] = gauge.high[mark] = ' ';
  const std::int64_t offset = std::int64_t{value} - kAxisCentre;
  const int marks = Marks(offset < 0 ? -offset : offset, marksPerSide);
  for (int mark = 0; mark < marks; ++mark) {
    if (offset < 0) gauge.low[marksPerSide - 1 - mark] = '#';
    if (offset > 0) gauge.high[mark] = '#';
  }
  return gauge;
}

// Formats piece by piece into a buffer, cutting what does not fit, and
// keeps the length the whole text would have had.
class LineBuilder {
 public:
  LineBuilder(char* line, std::size_t capacity) : line_(line), capacity_(capacity) { line_[0] = '\0'; }

  void Add(const char* format, ...) {
    const std::size_t at = Written();
    std::va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line_ + at, capacity_ - at, format, arguments);
    va_end(arguments);
    if (length > 0) wanted_ += static_cast<std::size_t>(length);
  }
  std::size_t Wanted() const { return wanted_; }
  std::size_t Written() const { return wanted_ < capacity_ ? wanted_ : capacity_ - 1; }

 private:
  char* const line_;
  const std::size_t capacity_;
  std::size_t wanted_ = 0;
};

void AddAxis(LineBuilder& builder, const LineForm& form, const char* name, std::int32_t value) {
  const int shown = static_cast<int>(value);
  if (form.marksPerSide > 0) {
    const Gauge gauge = GaugeOf(value, form.marksPerSide);
    builder.Add(" %s[%s%4d%s]", name, gauge.low, shown, gauge.high);
  } else if (form.axisNames) {
    builder.Add(" %s %4d", name, shown);
  } else {
    builder.Add(" %4d", shown);
  }
}

// The line in one form into a buffer of capacity bytes; the length it
// would have whole.
std::size_t Format(const ViewFigures& figures, const LineForm& form, char* line, std::size_t capacity) {
  LineBuilder builder(line, capacity);
  const char* state = StateName(figures.state);
  const bool stateAlone = !form.fed;
  if (stateAlone) {
    int length = 4;
    while (length > 0 && state[length - 1] == ' ') --length;
    builder.Add("%.*s", length, state);
    return builder.Wanted();
  }
  builder.Add("%s %3d", state, figures.fedPerSecond);
  if (form.polls) builder.Add("/%-3d", figures.pollsPerSecond);
  const std::int32_t values[] = {figures.fed.x, figures.fed.y, figures.fed.z, figures.fed.rx};
  for (int axis = 0; axis < form.axes; ++axis) AddAxis(builder, form, kAxisNames[axis], values[axis]);
  if (form.button) builder.Add(" B1 %d", figures.fed.button ? 1 : 0);
  if (form.droppedReplies) builder.Add(" drop %lu", figures.droppedReplies);
  return builder.Wanted();
}

}  // namespace

std::size_t ViewWidthFor(int columns) {
  if (columns <= 0 || static_cast<std::size_t>(columns) > kViewWidth) return kViewWidth;
  return static_cast<std::size_t>(columns) - 1;
}

std::size_t FormatViewLine(const ViewFigures& figures, ViewLine& line, std::size_t width) {
  if (width >= kViewWidth) {
    const std::size_t length = Format(figures, kForms[0], line, sizeof line);
    return length < kViewWidth ? length : kViewWidth;
  }
  for (const LineForm& form : kForms) {
    const std::size_t length = Format(figures, form, line, width + 1);
    if (length <= width) return length;
  }
  // Not even the state fits whole: as much of it as does.
  return width;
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
