#include "bridge/run_view.h"

#include <cstring>

namespace stickbridge {

namespace {

// The view is drawn at most once in this many passes, which at 10 ms a pass
// is ten times a second.
constexpr int kPassesPerDraw = 10;

// The longest wipe, which takes the view's line off the screen: back to its
// start, blanks over it and back again, so that what follows begins in the
// first column.
constexpr std::size_t kMostWiped = 1 + kViewWidth + 1;

}  // namespace

void RunView::Write(const char* text, std::size_t length) {
  WipeLine();
  console_.Write(text, length);
}

// Standard error shares the screen with the view.
void RunView::WriteError(const char* text, std::size_t length) {
  WipeLine();
  console_.WriteError(text, length);
}

bool RunView::TryWrite(const char* text, std::size_t length) {
  WipeLine();
  return console_.TryWrite(text, length);
}

// A pass's figures are added once the view has been drawn with those of
// the passes before it.
void RunView::Passed(const PassReport& pass, const FedValues& joystick) {
  const bool secondEnded = rates_.Pass(console_.NowMicroseconds(), pass.polled, pass.fed);
  ++passesSinceDrawn_;
  const bool due = passesSinceDrawn_ >= kPassesPerDraw;
  if (due && (mode_ == RunSettings::LiveView::kInPlace || secondEnded)) Draw(joystick);
  if (pass.droppedRead) ++figures_.droppedReplies;
}

// In place the line is fitted to the terminal's width as it is now and
// drawn over the one before; for a log it is a line of its own, whole.
void RunView::Draw(const FedValues& joystick) {
  passesSinceDrawn_ = 0;
  figures_.fedPerSecond = rates_.FedPerSecond();
  figures_.pollsPerSecond = rates_.PollsPerSecond();
  figures_.fed = joystick;
  ViewLine line;
  if (mode_ == RunSettings::LiveView::kInPlace) {
    const std::size_t width = ViewWidthFor(console_.ColumnsWide());
    DrawInPlace(line, FormatViewLine(figures_, line, width), width);
    return;
  }
  // The line's room for its terminating null takes the line break.
  const std::size_t length = FormatViewLine(figures_, line);
  line[length] = '\n';
  console_.TryWrite(line, length + 1);
}

// The view's own line, drawn over the one before it: from the start of the
// line, blanks after it to the width so that nothing of a longer one is
// left. Written as a log line is, dropped when the output cannot take it.
void RunView::DrawInPlace(const ViewLine& line, std::size_t length, std::size_t width) {
  char text[kViewWidth + 1];
  if (width > kViewWidth) width = kViewWidth;
  if (length > width) length = width;
  text[0] = '\r';
  std::memcpy(text + 1, line, length);
  std::memset(text + 1 + length, ' ', width - length);
  if (!console_.TryWrite(text, width + 1)) return;
  lineShown_ = true;
  shownWidth_ = width;
}

// Blanks no wider than the terminal is now: one that narrowed since the
// line was drawn would take a wider wipe onto a line of its own.
void RunView::WipeLine() {
  if (!lineShown_) return;
  lineShown_ = false;
  const std::size_t fits = ViewWidthFor(console_.ColumnsWide());
  const std::size_t width = shownWidth_ < fits ? shownWidth_ : fits;
  char wipe[kMostWiped];
  wipe[0] = '\r';
  std::memset(wipe + 1, ' ', width);
  wipe[width + 1] = '\r';
  console_.Write(wipe, width + 2);
}

}  // namespace stickbridge
