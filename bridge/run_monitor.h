#pragma once

#include <cstddef>
#include <cstdint>

#include "bridge/bridge_run.h"
#include "bridge/console.h"
#include "bridge/failsafe.h"
#include "bridge/live_view.h"
#include "feeder/joystick_feeder.h"

namespace stickbridge {

// The console as a run with a view in place sees it: every line of the run
// goes first through here, and a line that is to be printed while the view's
// line is on the screen wipes that line first, so that it stands on a line
// of its own and the view is drawn again below it. All else is the
// console's own: a call added to Console is forwarded here too, or one with
// a default body would answer for the console without asking it.
class ViewedConsole : public Console {
 public:
  explicit ViewedConsole(Console& console) : console_(console) {}

  // The view's own line, drawn over the one before it: from the start of
  // the line, blanks after it to the width so that nothing of a longer one
  // is left. Written as a log line is, dropped when the output cannot take
  // it.
  bool TryDrawView(const char* line, std::size_t length, std::size_t width);

  void Write(const char* text, std::size_t length) override;
  void WriteError(const char* text, std::size_t length) override;
  bool TryWrite(const char* text, std::size_t length) override;
  void BeginRun() override { console_.BeginRun(); }
  void EndRun() override;
  void BeginKeyWatch() override { console_.BeginKeyWatch(); }
  void EndKeyWatch() override { console_.EndKeyWatch(); }
  bool EscPressed() override { return console_.EscPressed(); }
  bool StopRequested() override { return console_.StopRequested(); }
  bool KeyWatchNeedsPasses() override { return console_.KeyWatchNeedsPasses(); }
  void Sleep(int milliseconds) override { console_.Sleep(milliseconds); }
  void SleepUntil(std::int64_t microseconds) override { console_.SleepUntil(microseconds); }
  std::int64_t NowMicroseconds() override { return console_.NowMicroseconds(); }
  void SleepMicroseconds(int microseconds) override { console_.SleepMicroseconds(microseconds); }
  void Pause() override { console_.Pause(); }
  int ColumnsWide() override { return console_.ColumnsWide(); }

 private:
  void WipeView();

  Console& console_;
  bool viewShown_ = false;
  // How wide the view's line on the screen is.
  std::size_t shownWidth_ = 0;
};

// What a run does beside its cycle when asked for it: the live view and the
// failsafe. The cycle tells it of every pass, of every reply it fed and of
// every change of the link; without a view or a failsafe it does nothing at
// all, so the run's output, clock and driver calls are those of a run
// without it. It neither allocates nor waits in the cycle.
class RunMonitor {
 public:
  RunMonitor(Console& console, const RunOptions& options);

  // The console the run is to print through.
  Console& RunConsole() { return options_.view == RunOptions::LiveView::kInPlace ? viewed_ : console_; }
  // The joystick it centres and whose values it shows.
  void Watch(JoystickFeeder& feeder) { feeder_ = &feeder; }

  // The failsafe watches from the first time the link runs, the first poll:
  // before it the joystick is still as the driver reset it, centred.
  void LinkChanged(LinkState state);
  // The cycle has just fed a whole reply: the failsafe's time counts from
  // here.
  void Fed();
  // A pass of the poll cycle; droppedRead when its read took bytes that
  // were not a whole reply. Whether it fed a report the feeder tells.
  void Polled(bool droppedRead);
  // A pass of a wait for the port.
  void Waited();
  // When, by the console's clock, the failsafe is next to centre the
  // joystick (Failsafe::kNever while it is not), for a wait that sleeps
  // longer than a pass; it then calls LookAtFailsafe at that time.
  std::int64_t FailsafeDue() const { return failsafe_.CentreAt(); }
  void LookAtFailsafe();

 private:
  void Passed(bool polled, bool fed);
  void ApplyFailsafe(Failsafe::Step step, std::int64_t nowMicroseconds);
  void Draw();

  Console& console_;
  ViewedConsole viewed_;
  const RunOptions options_;
  JoystickFeeder* feeder_ = nullptr;
  unsigned long reportsSeen_ = 0;
  Failsafe failsafe_;
  PassRates rates_;
  ViewFigures figures_;
  int passesSinceDrawn_ = 0;
};

}  // namespace stickbridge
