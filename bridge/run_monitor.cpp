#include "bridge/run_monitor.h"

#include <cstring>

namespace stickbridge {

namespace {

// The view is drawn at most once in this many passes, which at 10 ms a pass
// is ten times a second.
constexpr int kPassesPerDraw = 10;

// Takes the view's line off the screen: back to its start, blanks over it
// and back again, so that what follows begins in the first column.
constexpr char kWipe[] = "\r                                                                               \r";
static_assert(sizeof kWipe == kViewWidth + 3, "the wipe covers the widest line of the view");

}  // namespace

bool ViewedConsole::TryWriteView(const char* text, std::size_t length) {
  const bool written = console_.TryWrite(text, length);
  if (written) viewShown_ = true;
  return written;
}

void ViewedConsole::WipeView() {
  if (!viewShown_) return;
  viewShown_ = false;
  console_.Write(kWipe, sizeof kWipe - 1);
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

RunMonitor::RunMonitor(Console& console, const RunOptions& options, int passMilliseconds)
    : console_(console),
      viewed_(console),
      options_(options),
      failsafe_(options.failsafeMilliseconds, passMilliseconds) {}

// A pass's figures are added once the view has been drawn with those of
// the passes before it.
void RunMonitor::Polled(bool droppedRead) {
  polledYet_ = true;
  const unsigned long reports = feeder_ != nullptr ? feeder_->FedReports() : 0;
  const bool fed = reports != reportsSeen_;
  reportsSeen_ = reports;
  Passed(true, fed);
  if (droppedRead) ++figures_.droppedReplies;
}

void RunMonitor::Waited() { Passed(false, false); }

// The failsafe watches from the first poll on: before it the joystick is
// still as the driver reset it, centred.
void RunMonitor::Passed(bool polled, bool fed) {
  if (polledYet_) ApplyFailsafe(failsafe_.Pass(fed));
  if (options_.view == RunOptions::LiveView::kOff) return;
  const bool secondEnded = rates_.Pass(console_.NowMicroseconds(), polled, fed);
  ++passesSinceDrawn_;
  if (passesSinceDrawn_ < kPassesPerDraw) return;
  if (options_.view == RunOptions::LiveView::kInPlace || secondEnded) Draw();
}

void RunMonitor::ApplyFailsafe(Failsafe::Step step) {
  if (feeder_ == nullptr) return;
  if (step == Failsafe::Step::kCentre) {
    feeder_->Centre();
    Print(RunConsole(), "No reply for %d ms: sticks centred\n", options_.failsafeMilliseconds);
  }
  if (step == Failsafe::Step::kReplied) Print(RunConsole(), "Replies came again: sticks follow the controller\n");
}

// In place the line goes back to the start of its line and is blanked out
// to its full width, so that a shorter line leaves nothing of a longer one;
// for a log it is a line of its own.
void RunMonitor::Draw() {
  passesSinceDrawn_ = 0;
  figures_.fedPerSecond = rates_.FedPerSecond();
  figures_.pollsPerSecond = rates_.PollsPerSecond();
  if (feeder_ != nullptr) figures_.fed = feeder_->LastFed();
  ViewLine line;
  const std::size_t length = FormatViewLine(figures_, line);
  char text[kViewWidth + 2];
  if (options_.view == RunOptions::LiveView::kInPlace) {
    text[0] = '\r';
    std::memcpy(text + 1, line, length);
    std::memset(text + 1 + length, ' ', kViewWidth - length);
    viewed_.TryWriteView(text, kViewWidth + 1);
  } else {
    std::memcpy(text, line, length);
    text[length] = '\n';
    console_.TryWrite(text, length + 1);
  }
}

}  // namespace stickbridge
