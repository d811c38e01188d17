#include "bridge/bridge_run.h"

#include <optional>

#include "bridge/controller_frames.h"
#include "bridge/run_monitor.h"
#include "feeder/joystick_feeder.h"
#include "serial/serial_link.h"

namespace stickbridge {

namespace {

constexpr int kSettleMilliseconds = 2000;
constexpr int kPassMilliseconds = 10;
// A port that is waited for is tried about twice a second, counted in
// passes so that the pass's clock is the only clock.
constexpr int kPassesPerTry = 50;

// How a stretch of the run ended.
enum class Ending { kStopped, kPortLost, kPortBack };

// What ends every pass, polling or waiting: one test of the ESC key, then
// the pass's sleep. ESC ends the run only at the top of the next pass, so
// the pass that saw it still sleeps its 10 ms like every other; running
// says whether that next pass is to come.
void EndPass(Console& console, bool& running) {
  if (console.EscPressed()) {
    running = false;
    Print(console, "\n\nDetected ESC, quitting...\n");
  }
  console.Sleep(kPassMilliseconds);
}

// The poll cycle: send, receive, feed a whole reply, test ESC, sleep. Its
// buffer is the caller's and is never cleared, so a short read leaves older
// bytes behind it; only the count decides what is fed. It ends when ESC or
// a stop signal ends the run, or when the link finds its port lost; the
// pass that found it goes on as the first pass of the wait.
Ending PollUntilStoppedOrLost(SerialLink& link, JoystickFeeder& feeder, Console& console,
                              std::uint8_t (&buffer)[kReceiveCapacity], RunMonitor& monitor) {
  bool running = true;
  monitor.LinkChanged(LinkState::kRunning);
  // A read that took bytes but not a whole reply may have begun inside one,
  // and then every later read can take the end of one reply with the start
  // of the next. Until a read takes bytes again, the link waits for a pause
  // in the line instead, so that the next read ends where a reply does.
  bool outOfStep = false;
  for (;;) {
    if (!running || console.StopRequested()) return Ending::kStopped;
    link.Send(PollFrame.data(), PollFrame.size());
    // A reply still arriving is waited for (a few ms at most); ESC and a
    // stop signal that come meanwhile are taken below and at the top.
    const SerialLink::BlockWait wait =
        outOfStep ? SerialLink::BlockWait::kUntilQuiet : SerialLink::BlockWait::kRestOfBlock;
    const std::size_t count = link.Receive(buffer, sizeof buffer, ControllerReply::kSize, console, wait);
    const bool wholeReply = IsWholeReply(buffer, count);
    if (wholeReply) {
      feeder.Feed(DecodeReply(buffer));
    }
    if (count > 0) outOfStep = !wholeReply;
    if (!link.IsUp()) return Ending::kPortLost;
    monitor.Polled(count > 0 && !wholeReply);
    EndPass(console, running);
  }
}

// The wait for a port that is not there: passes that test ESC and sleep
// like the poll cycle's but send nothing and leave the joystick as it was,
// and every kPassesPerTry passes a silent try to open the port, whose name
// is looked up afresh each time.
Ending WaitForPort(SerialLink& link, Console& console, const char* portName, RunMonitor& monitor) {
  bool running = true;
  for (int passes = 0;; ++passes) {
    if (!running || console.StopRequested()) return Ending::kStopped;
    if (passes > 0 && passes % kPassesPerTry == 0 && link.Reopen(portName)) return Ending::kPortBack;
    monitor.Waited();
    EndPass(console, running);
  }
}

// Says how many log lines the run lost to an output that could not keep
// up; nothing when there were none, so an ordinary run's output is as ever.
void PrintDroppedLogLines(Console& console, unsigned long dropped) {
  if (dropped == 1) Print(console, "Dropped 1 log line: the console could not keep up\n");
  if (dropped > 1) Print(console, "Dropped %lu log lines: the console could not keep up\n", dropped);
}

}  // namespace

RunOutcome RunBridge(const char* portName, std::int32_t deviceId, bool disableLogging, const BridgePlatform& platform,
                     const RunOptions& options) {
  RunMonitor monitor(platform.console, options, kPassMilliseconds);
  Console& console = monitor.RunConsole();
  const RunScope runScope(console);
  std::uint8_t buffer[kReceiveCapacity] = {};

  // Declared in this order so that leaving the scope closes the link first
  // and releases the joystick second, whichever way the run ends.
  JoystickFeeder feeder(platform.driver, console);
  SerialLink link(platform.port, console);

  std::optional<KeyWatchScope> keyWatch;

  monitor.Watch(feeder);
  feeder.Attach(deviceId, disableLogging || options.view != RunOptions::LiveView::kOff, options.fullRange);
  if (!feeder.IsAttached()) {
    Print(console, "Couldn't connect to vJoy, quitting...\n");
    return RunOutcome::kCouldNotStart;
  }
  Print(console, "\n");
  link.Open(portName);
  if (!link.IsUp()) {
    if (!options.waitForPort) {
      Print(console, "Couldn't connect to COM port, quitting...\n");
      return RunOutcome::kCouldNotStart;
    }
    keyWatch.emplace(console);
    Print(console, "Waiting for %s...\n", portName);
    monitor.LinkChanged(LinkState::kWaiting);
    if (WaitForPort(link, console, portName, monitor) == Ending::kStopped) return RunOutcome::kStopped;
  }
  Print(console, "\nEverything is ready\n\n");
  link.Send(StartFrame.data(), StartFrame.size());
  Print(console, "Running...\nPress ESC to quit\n");
  // The key watch begins once the run is sure to go on, at the settle, or
  // already for a wait for a port that was not there at the start.
  if (!keyWatch) keyWatch.emplace(console);
  console.Sleep(kSettleMilliseconds);
  // A port lost in the run is waited for with the joystick kept as it was
  // (or as the failsafe puts it), so that games keep their device; once back, the controller is greeted
  // and given its settling time as at the start.
  while (PollUntilStoppedOrLost(link, feeder, console, buffer, monitor) == Ending::kPortLost) {
    Print(console, "Lost serial connection, waiting for %s...\n", portName);
    monitor.LinkChanged(LinkState::kLost);
    if (WaitForPort(link, console, portName, monitor) == Ending::kStopped) break;
    link.Send(StartFrame.data(), StartFrame.size());
    console.Sleep(kSettleMilliseconds);
  }
  keyWatch.reset();
  PrintDroppedLogLines(console, feeder.DroppedLogLines());
  return RunOutcome::kStopped;
}

}  // namespace stickbridge
