#include "bridge/windows/run_status.h"

namespace stickbridge {

namespace {

bool StartsWith(const std::string& line, const char* start) { return line.rfind(start, 0) == 0; }

std::wstring Widened(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

// The lines that mark a change are the run's own, as every console shows
// them: the wait for a port, the start of the polls, a loss, a line that
// came back, and the failsafe's two.
void RunStatus::Line(const std::string& line) {
  if (StartsWith(line, "Waiting for ")) state_ = State::kWaiting;
  if (line == "Running..." || line == "Connected to serial port") state_ = State::kRunning;
  if (StartsWith(line, "Lost serial connection")) state_ = State::kLost;
  if (StartsWith(line, "No reply for ")) state_ = State::kCentred;
  if (StartsWith(line, "Replies came again")) state_ = State::kRunning;
}

std::wstring TooltipText(RunStatus::State state, const std::string& portName, unsigned long fedPerSecond) {
  const std::wstring port = Widened(portName.substr(0, 40));
  switch (state) {
    case RunStatus::State::kStarting:
      return L"stickbridge: starting";
    case RunStatus::State::kWaiting:
      return L"stickbridge: waiting for " + port;
    case RunStatus::State::kRunning:
      return L"stickbridge: running on " + port + L" (" + std::to_wstring(fedPerSecond) + L" replies a second)";
    case RunStatus::State::kLost:
      return L"stickbridge: " + port + L" lost, waiting for it";
    case RunStatus::State::kCentred:
      return L"stickbridge: no replies, sticks centred by the failsafe";
  }
  return L"stickbridge";
}

}  // namespace stickbridge
