#pragma once

#include <cstddef>

#include "bridge/bridge_run.h"
#include "bridge/console.h"
#include "bridge/live_view.h"
#include "bridge/run_settings.h"

namespace stickbridge {

// The live view of a run: told of each pass by the cycle, it draws its
// line once in kPassesPerDraw passes, in place on a terminal or as a line
// a second for a log. It is the output the run prints through: a line that
// is to be printed while the view's line is on the screen wipes that line
// first, so that it stands on a line of its own and the view is drawn again
// below it. Of the console it wraps it writes the text output and reads the
// clock and the terminal's width; the rest of the console is the cycle's.
class RunView : public RunWatcher {
 public:
  // mode: kInPlace or kLinePerSecond.
  RunView(Console& console, RunSettings::LiveView mode) : console_(console), mode_(mode) {}

  void Write(const char* text, std::size_t length) override;
  void WriteError(const char* text, std::size_t length) override;
  bool TryWrite(const char* text, std::size_t length) override;

  void LinkChanged(LinkState state) override { figures_.state = state; }
  void Passed(const PassReport& pass, const FedValues& joystick) override;

 private:
  void Draw(const FedValues& joystick);
  void DrawInPlace(const ViewLine& line, std::size_t length, std::size_t width);
  void WipeLine();

  Console& console_;
  const RunSettings::LiveView mode_;
  PassRates rates_;
  ViewFigures figures_;
  int passesSinceDrawn_ = 0;
  bool lineShown_ = false;
  // How wide the view's line on the screen is.
  std::size_t shownWidth_ = 0;
};

}  // namespace stickbridge
