#include "bridge/run_monitor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

namespace stickbridge {

namespace {

// The view is drawn at most once in this many passes, which at 10 ms a pass
// is ten times a second.
constexpr int kPassesPerDraw = 10;

// A centring this late or less is on time: the cycle looks once a pass.
constexpr int kOnTimeMilliseconds = 10;

// The longest wipe, which takes the view's line off the screen: back to its
// start, blanks over it and back again, so that what follows begins in the
// first column.
constexpr std::size_t kMostWiped = 1 + kViewWidth + 1;

}  // namespace

bool ViewedConsole::TryDrawView(const char* line, std::size_t length, std::size_t width) {
  char text[kViewWidth + 1];
  if (width > kViewWidth) width = kViewWidth;
  if (length > width) length = width;
  text[0] = '\r';
  std::memcpy(text + 1, line, length);
  std::memset(text + 1 + length, ' ', width - length);
  const bool written = console_.TryWrite(text, width + 1);
  if (!written) return false;
  viewShown_ = true;
  shownWidth_ = width;
  return true;
}

// Blanks no wider than the terminal is now: one that narrowed since the
// line was drawn would take a wider wipe onto a line of its own.
void ViewedConsole::WipeView() {
  if (!viewShown_) return;
  viewShown_ = false;
  const std::size_t fits = ViewWidthFor(console_.ColumnsWide());
  const std::size_t width = shownWidth_ < fits ? shownWidth_ : fits;
  char wipe[kMostWiped];
  wipe[0] = '\r';
  std::memset(wipe + 1, ' ', width);
  wipe[width + 1] = '\r';
  console_.Write(wipe, width + 2);
}

void ViewedConsole::Write(const char* text, std::size_t length) {
  WipeView();
  console_.Write(text, length);
}

// Standard error shares the screen with the view.
void ViewedConsole::WriteError(const char* text, std::size_t length) {
  WipeView();
  console_.WriteError(text, length);
}

bool ViewedConsole::TryWrite(const char* text, std::size_t length) {
  WipeView();
  return console_.TryWrite(text, length);
}

void ViewedConsole::EndRun() {
  WipeView();
  console_.EndRun();
}

RunMonitor::RunMonitor(Console& console, const RunOptions& options)
    : console_(console), viewed_(console), options_(options), failsafe_(options.failsafeMilliseconds) {}

void RunMonitor::LinkChanged(LinkState state) {
  figures_.state = state;
  if (state == LinkState::kRunning && failsafe_.On()) failsafe_.Begin(console_.NowMicroseconds());
}

void RunMonitor::Fed() {
  if (failsafe_.On()) failsafe_.Fed(console_.NowMicroseconds());
}

// A pass's figures are added once the view has been drawn with those of
// the passes before it.
void RunMonitor::Polled(bool droppedRead) {
  const unsigned long reports = feeder_ != nullptr ? feeder_->FedReports() : 0;
  const bool fed = reports != reportsSeen_;
  reportsSeen_ = reports;
  Passed(true, fed);
  if (droppedRead) ++figures_.droppedReplies;
}

void RunMonitor::Waited() { Passed(false, false); }

void RunMonitor::Passed(bool polled, bool fed) {
  LookAtFailsafe();
  if (options_.view == RunOptions::LiveView::kOff) return;
  const bool secondEnded = rates_.Pass(console_.NowMicroseconds(), polled, fed);
  ++passesSinceDrawn_;
  if (passesSinceDrawn_ < kPassesPerDraw) return;
  if (options_.view == RunOptions::LiveView::kInPlace || secondEnded) Draw();
}

// Without a failsafe at work the clock is not read.
void RunMonitor::LookAtFailsafe() {
  if (!failsafe_.Watching()) return;
  const std::int64_t now = console_.NowMicroseconds();
  ApplyFailsafe(failsafe_.Look(now), now);
}

// The line gives the time that really passed, in whole milliseconds, where
// the cycle could look only later than the failsafe's time and one pass:
// after a long pass, or on a machine that held it up. Within a pass of its
// time the centring is on time, and the line is the one it always was.
void RunMonitor::ApplyFailsafe(Failsafe::Step step, std::int64_t nowMicroseconds) {
  if (feeder_ == nullptr) return;
  if (step == Failsafe::Step::kCentre) {
    feeder_->Centre();
    const std::int64_t passed = failsafe_.SinceReply(nowMicroseconds) / 1000;
    const int milliseconds = static_cast<int>(std::min<std::int64_t>(passed, std::numeric_limits<int>::max()));
    if (milliseconds - options_.failsafeMilliseconds <= kOnTimeMilliseconds) {
      Print(RunConsole(), "No reply for %d ms: sticks centred\n", options_.failsafeMilliseconds);
    } else {
      Print(RunConsole(), "No reply for %d ms: sticks centred after %d ms\n", options_.failsafeMilliseconds,
            milliseconds);
    }
  }
  if (step == Failsafe::Step::kReplied) Print(RunConsole(), "Replies came again: sticks follow the controller\n");
}

// In place the line is fitted to the terminal's width as it is now and
// drawn over the one before; for a log it is a line of its own, whole.
void RunMonitor::Draw() {
  passesSinceDrawn_ = 0;
  figures_.fedPerSecond = rates_.FedPerSecond();
  figures_.pollsPerSecond = rates_.PollsPerSecond();
  if (feeder_ != nullptr) figures_.fed = feeder_->LastFed();
  ViewLine line;
  if (options_.view == RunOptions::LiveView::kInPlace) {
    const std::size_t width = ViewWidthFor(console_.ColumnsWide());
    const std::size_t length = FormatViewLine(figures_, line, width);
    viewed_.TryDrawView(line, length, width);
    return;
  }
  const std::size_t length = FormatViewLine(figures_, line);
  char text[kViewWidth + 1];
  std::memcpy(text, line, length);
  text[length] = '\n';
  console_.TryWrite(text, length + 1);
}

}  // namespace stickbridge
