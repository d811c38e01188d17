#include "bridge/bridge_run.h"

#include <optional>

#include "bridge/controller_frames.h"
#include "bridge/run_monitor.h"
#include "bridge/run_trace.h"
#include "feeder/joystick_feeder.h"
#include "serial/serial_link.h"

namespace stickbridge {

namespace {

constexpr int kSettleMilliseconds = 2000;
constexpr std::int64_t kPassMicroseconds = 10000;
// A port that is waited for is tried about twice a second, counted in
// passes so that the pass's clock is the only clock.
constexpr int kPassesPerTry = 50;

// How a stretch of the run ended.
enum class Ending { kStopped, kPortLost, kPortBack };

// What ends every pass, polling or waiting: one test of the ESC key, then
// the rest of the pass's 10 ms, or of as many passes as it stands for,
// counted from its start. ESC ends the run only at the top of the next pass,
// so the pass that saw it still ends like every other; running says whether
// that next pass is to come.
void EndPass(Console& console, bool& running, std::int64_t passBegan, int passes = 1) {
  if (console.EscPressed()) {
    running = false;
    Print(console, "\n\nDetected ESC, quitting...\n");
  }
  console.SleepUntil(passBegan + passes * kPassMicroseconds);
}

// The passes keep to a 10 ms grid: a pass the sleep woke a little late for
// still begins where it was planned, so that the wake-ups' slips do not add
// up; one whose exchange ran long begins the grid anew, at once.
constexpr std::int64_t kWakeUpSlipMicroseconds = 1000;

std::int64_t PassStart(Console& console, std::int64_t planned) {
  const std::int64_t now = console.NowMicroseconds();
  return now - planned < kWakeUpSlipMicroseconds ? planned : now;
}

// What a pass's reads came to, for the pass after it.
enum class Outcome { kNothing, kFed, kOutOfStep };

// Feeds a whole reply and tells the monitor at once, so that the failsafe
// counts from the very time the joystick last moved.
void Feed(JoystickFeeder& feeder, RunMonitor& monitor, const std::uint8_t (&buffer)[kReceiveCapacity]) {
  feeder.Feed(DecodeReply(buffer));
  monitor.Fed();
}

// What came after the last pass was done with the line. A whole reply after
// a pass that got none is that pass's, late, and the newest there is: it is
// fed. Anything else, or anything after a pass that fed its reply, is out of
// step with the polls.
Outcome TakeWhatCameLate(SerialLink& link, JoystickFeeder& feeder, RunMonitor& monitor, Console& console,
                         std::uint8_t (&buffer)[kReceiveCapacity], Outcome before, PassTrace& trace) {
  const std::size_t count = link.Receive(buffer, sizeof buffer, ControllerReply::kSize, 0, console, false);
  const bool feeds = count != 0 && before == Outcome::kNothing && IsWholeReply(buffer, count);
  if (feeds) Feed(feeder, monitor, buffer);
  trace.ReadLate(buffer, count, feeds, feeder.LastFed());
  if (count == 0) return before;
  return feeds ? Outcome::kFed : Outcome::kOutOfStep;
}

// The poll cycle: send, wait for the reply and receive it, feed a whole
// one, test ESC, sleep out the pass. Its buffer is the caller's and is never
// cleared, so a short read leaves older bytes behind it; only the count
// decides what is fed. It ends when ESC or a stop signal ends the run, or
// when the link finds its port lost; the pass that found it goes on as the
// first pass of the wait.
Ending PollUntilStoppedOrLost(SerialLink& link, JoystickFeeder& feeder, Console& console,
                              std::uint8_t (&buffer)[kReceiveCapacity], RunMonitor& monitor, PassTrace& trace) {
  bool running = true;
  monitor.LinkChanged(LinkState::kRunning);
  // A read that fed nothing may have ended inside a reply, and then every
  // later one could take the end of one reply with the start of the next.
  // The pass after it first lets the line go quiet, so that its poll is
  // answered on a clean line.
  Outcome last = Outcome::kNothing;
  for (std::int64_t planned = console.NowMicroseconds();; planned += kPassMicroseconds) {
    if (!running || console.StopRequested()) return Ending::kStopped;
    const std::int64_t passBegan = planned = PassStart(console, planned);
    trace.Began(passBegan);
    // Whether a read of this pass took bytes that were not a whole reply.
    bool dropped = false;
    if (last != Outcome::kOutOfStep) {
      last = TakeWhatCameLate(link, feeder, monitor, console, buffer, last, trace);
      dropped = last == Outcome::kOutOfStep;
    }
    if (last == Outcome::kOutOfStep) {
      trace.QuietWaitBegins();
      link.DropUntilQuiet(buffer, sizeof buffer, ControllerReply::kSize, console);
    }
    trace.Polled(PollFrame.data(), PollFrame.size());
    link.Send(PollFrame.data(), PollFrame.size());
    // The reply gets a pass's time from its poll, however late in its pass
    // the poll went out; ESC and a stop signal that come meanwhile are taken
    // below and at the top.
    const std::size_t count = link.Receive(buffer, sizeof buffer, ControllerReply::kSize, kPassMicroseconds, console);
    last = count == 0 ? Outcome::kNothing : IsWholeReply(buffer, count) ? Outcome::kFed : Outcome::kOutOfStep;
    if (last == Outcome::kFed) Feed(feeder, monitor, buffer);
    trace.Got(buffer, count, last == Outcome::kFed, feeder.LastFed());
    trace.Ended(!link.IsUp());
    if (!link.IsUp()) return Ending::kPortLost;
    monitor.Polled(dropped || last == Outcome::kOutOfStep);
    EndPass(console, running, passBegan);
  }
}

// A sleep longer than a pass first sleeps until the failsafe's time, when
// that comes before its end, and lets the failsafe centre then: its looks at
// the passes' ends would come too late.
void SleepToFailsafe(Console& console, RunMonitor& monitor, std::int64_t sleepEnds) {
  const std::int64_t due = monitor.FailsafeDue();
  if (due >= sleepEnds) return;
  console.SleepUntil(due);
  monitor.LookAtFailsafe();
}

// The wait for a port that is not there: passes that test ESC and sleep
// like the poll cycle's but send nothing and leave the joystick as it was,
// and every kPassesPerTry passes a silent try to open the port, whose name
// is looked up afresh each time. Without a key to test, one sleep stands for
// all the passes up to the next try: a wait may last all day, and need not
// wake 100 times a second for it; it wakes besides only for the failsafe.
Ending WaitForPort(SerialLink& link, Console& console, const char* portName, RunMonitor& monitor) {
  bool running = true;
  const int passesPerSleep = console.KeyWatchNeedsPasses() ? 1 : kPassesPerTry;
  for (int passes = 0;; passes += passesPerSleep) {
    if (!running || console.StopRequested()) return Ending::kStopped;
    const std::int64_t passBegan = console.NowMicroseconds();
    if (passes > 0 && passes % kPassesPerTry == 0 && link.Reopen(portName)) return Ending::kPortBack;
    // One sleep may stand for many passes; the monitor counts them all.
    for (int pass = 0; pass < passesPerSleep; ++pass) monitor.Waited();
    if (passesPerSleep > 1) SleepToFailsafe(console, monitor, passBegan + passesPerSleep * kPassMicroseconds);
    EndPass(console, running, passBegan, passesPerSleep);
  }
}

// The controller's settling time after the start frame. The failsafe's
// time may end in it, after a port came back: it centres then, not after.
void Settle(Console& console, RunMonitor& monitor) {
  if (monitor.FailsafeDue() == Failsafe::kNever) {
    console.Sleep(kSettleMilliseconds);
    return;
  }
  const std::int64_t settled = console.NowMicroseconds() + std::int64_t{kSettleMilliseconds} * 1000;
  SleepToFailsafe(console, monitor, settled);
  console.SleepUntil(settled);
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
  RunMonitor monitor(platform.console, options);
  Console& console = monitor.RunConsole();
  const RunScope runScope(console);
  std::uint8_t buffer[kReceiveCapacity] = {};
  PassTrace trace(options.trace, console);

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
  Settle(console, monitor);
  // A port lost in the run is waited for with the joystick kept as it was
  // (or as the failsafe puts it), so that games keep their device; once back, the controller is greeted
  // and given its settling time as at the start.
  while (PollUntilStoppedOrLost(link, feeder, console, buffer, monitor, trace) == Ending::kPortLost) {
    Print(console, "Lost serial connection, waiting for %s...\n", portName);
    PrintCause(console, link.LossCause());
    PrintNotice(console, platform.port.AwaitedDevice());
    monitor.LinkChanged(LinkState::kLost);
    if (WaitForPort(link, console, portName, monitor) == Ending::kStopped) break;
    link.Send(StartFrame.data(), StartFrame.size());
    Settle(console, monitor);
  }
  keyWatch.reset();
  PrintDroppedLogLines(console, feeder.DroppedLogLines());
  return RunOutcome::kStopped;
}

}  // namespace stickbridge
