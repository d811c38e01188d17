#include "bridge/bridge_run.h"

#include <optional>

#include "bridge/controller_frames.h"
#include "bridge/failsafe.h"
#include "bridge/run_trace.h"
#include "feeder/joystick_feeder.h"
#include "serial/serial_link.h"

namespace stickbridge {

namespace {

constexpr int kSettleMilliseconds = 2000;
// A port that is waited for is tried about twice a second, counted in
// passes so that the pass's clock is the only clock.
constexpr int kPassesPerTry = 50;

// The passes keep to a 10 ms grid: a pass the sleep woke a little late for
// still begins where it was planned, so that the wake-ups' slips do not add
// up; one whose exchange ran long begins the grid anew, at once.
constexpr std::int64_t kWakeUpSlipMicroseconds = 1000;

std::int64_t PassStart(Console& console, std::int64_t planned) {
  const std::int64_t now = console.NowMicroseconds();
  return now - planned < kWakeUpSlipMicroseconds ? planned : now;
}

// What a pass's reads came to, for the pass after it.
enum class PassReads { kNothing, kFed, kOutOfStep };

// A run's cycle and what it works on: the link, the joystick and the
// failsafe beside them, which decides when to centre. It tells its watcher,
// if it has one, of each change of the link and of each pass, and is told
// nothing back; a trace, if there is one, gets the record of each poll.
class Cycle {
 public:
  Cycle(Console& console, TextOutput& output, SerialLink& link, JoystickFeeder& feeder, RunFailsafe& failsafe,
        RunWatcher* watcher, PassTrace& trace)
      : console_(console),
        output_(output),
        link_(link),
        feeder_(feeder),
        failsafe_(failsafe),
        watcher_(watcher),
        trace_(trace) {}

  bool WaitUntilPortBack(const char* portName);
  void Greet();
  void RunUntilStopped(const char* portName, SerialPort& port);
  void LinkChanged(LinkState state);

 private:
  bool PollUntilLost();
  void Settle();
  void Feed();
  PassReads TakeWhatCameLate(PassReads before);
  void PassEnded(const PassReport& pass);
  void EndPass(bool& running, std::int64_t passBegan, int passes = 1);
  void SleepToFailsafe(std::int64_t sleepEnds);

  Console& console_;
  TextOutput& output_;
  SerialLink& link_;
  JoystickFeeder& feeder_;
  RunFailsafe& failsafe_;
  RunWatcher* const watcher_;
  PassTrace& trace_;
  // Never cleared, so a short read leaves older bytes behind it; only the
  // count decides what is fed.
  std::uint8_t buffer_[kReceiveCapacity] = {};
};

// The failsafe watches from the first time the link runs.
void Cycle::LinkChanged(LinkState state) {
  if (state == LinkState::kRunning) failsafe_.LinkRunning();
  if (watcher_ != nullptr) watcher_->LinkChanged(state);
}

// Feeds a whole reply and tells the failsafe at once, so that it counts
// from the very time the joystick last moved.
void Cycle::Feed() {
  feeder_.Feed(DecodeReply(buffer_));
  failsafe_.Fed();
}

// What came after the last pass was done with the line. A whole reply after
// a pass that got none is that pass's, late, and the newest there is: it is
// fed. Anything else, or anything after a pass that fed its reply, is out of
// step with the polls.
PassReads Cycle::TakeWhatCameLate(PassReads before) {
  const std::size_t count = link_.Receive(buffer_, sizeof buffer_, ControllerReply::kSize, 0, console_, false);
  const bool feeds = count != 0 && before == PassReads::kNothing && IsWholeReply(buffer_, count);
  if (feeds) Feed();
  trace_.ReadLate(buffer_, count, feeds, feeder_.LastFed());
  if (count == 0) return before;
  return feeds ? PassReads::kFed : PassReads::kOutOfStep;
}

// The failsafe looks at every pass's end before the watcher hears of it,
// so that a centring shows in the view of the same pass.
void Cycle::PassEnded(const PassReport& pass) {
  failsafe_.Look();
  if (watcher_ != nullptr) watcher_->Passed(pass, feeder_.LastFed());
}

// What ends every pass, polling or waiting: one test of the ESC key, then
// the rest of the pass's 10 ms, or of as many passes as it stands for,
// counted from its start. ESC ends the run only at the top of the next pass,
// so the pass that saw it still ends like every other; running says whether
// that next pass is to come.
void Cycle::EndPass(bool& running, std::int64_t passBegan, int passes) {
  if (console_.EscPressed()) {
    running = false;
    Print(output_, "\n\nDetected ESC, quitting...\n");
  }
  console_.SleepUntil(passBegan + passes * kPassMicroseconds);
}

// The poll cycle: send, wait for the reply and receive it, feed a whole
// one, test ESC, sleep out the pass. It ends when ESC or a stop signal ends
// the run (false), or when the link finds its port lost (true); the pass
// that found it goes on as the first pass of the wait.
bool Cycle::PollUntilLost() {
  bool running = true;
  LinkChanged(LinkState::kRunning);
  // A read that fed nothing may have ended inside a reply, and then every
  // later one could take the end of one reply with the start of the next.
  // The pass after it first lets the line go quiet, so that its poll is
  // answered on a clean line.
  PassReads last = PassReads::kNothing;
  for (std::int64_t planned = console_.NowMicroseconds();; planned += kPassMicroseconds) {
    if (!running || console_.StopRequested()) return false;
    const std::int64_t passBegan = planned = PassStart(console_, planned);
    trace_.Began(passBegan);
    const unsigned long fedBefore = feeder_.FedReports();
    // Whether a read of this pass took bytes that were not a whole reply.
    bool dropped = false;
    if (last != PassReads::kOutOfStep) {
      last = TakeWhatCameLate(last);
      dropped = last == PassReads::kOutOfStep;
    }
    if (last == PassReads::kOutOfStep) {
      trace_.QuietWaitBegins();
      link_.DropUntilQuiet(buffer_, sizeof buffer_, ControllerReply::kSize, console_);
    }
    trace_.Polled(PollFrame.data(), PollFrame.size());
    link_.Send(PollFrame.data(), PollFrame.size());
    // The reply gets a pass's time from its poll, however late in its pass
    // the poll went out; ESC and a stop signal that come meanwhile are taken
    // below and at the top.
    const std::size_t count =
        link_.Receive(buffer_, sizeof buffer_, ControllerReply::kSize, kPassMicroseconds, console_);
    last = count == 0 ? PassReads::kNothing : IsWholeReply(buffer_, count) ? PassReads::kFed : PassReads::kOutOfStep;
    if (last == PassReads::kFed) Feed();
    trace_.Got(buffer_, count, last == PassReads::kFed, feeder_.LastFed());
    trace_.Ended(!link_.IsUp());
    if (!link_.IsUp()) return true;
    PassEnded({true, feeder_.FedReports() != fedBefore, dropped || last == PassReads::kOutOfStep});
    EndPass(running, passBegan);
  }
}

// A sleep longer than a pass first sleeps until the failsafe's time, when
// that comes before its end, and lets the failsafe centre then: its looks at
// the passes' ends would come too late.
void Cycle::SleepToFailsafe(std::int64_t sleepEnds) {
  const std::int64_t due = failsafe_.Due();
  if (due >= sleepEnds) return;
  console_.SleepUntil(due);
  failsafe_.Look();
}

// The wait for a port that is not there: passes that test ESC and sleep
// like the poll cycle's but send nothing and leave the joystick as it was,
// and every kPassesPerTry passes a silent try to open the port, whose name
// is looked up afresh each time. Without a key to test, one sleep stands for
// all the passes up to the next try: a wait may last all day, and need not
// wake 100 times a second for it; it wakes besides only for the failsafe.
// True once the port is back, false when ESC or a stop signal ended the run.
bool Cycle::WaitUntilPortBack(const char* portName) {
  bool running = true;
  const int passesPerSleep = console_.KeyWatchNeedsPasses() ? 1 : kPassesPerTry;
  for (int passes = 0;; passes += passesPerSleep) {
    if (!running || console_.StopRequested()) return false;
    const std::int64_t passBegan = console_.NowMicroseconds();
    if (passes > 0 && passes % kPassesPerTry == 0 && link_.Reopen(portName)) return true;
    // One sleep may stand for many passes; each is told of.
    for (int pass = 0; pass < passesPerSleep; ++pass) PassEnded({});
    if (passesPerSleep > 1) SleepToFailsafe(passBegan + passesPerSleep * kPassMicroseconds);
    EndPass(running, passBegan, passesPerSleep);
  }
}

// The controller's settling time after the start frame. The failsafe's
// time may end in it, after a port came back: it centres then, not after.
void Cycle::Settle() {
  if (failsafe_.Due() == Failsafe::kNever) {
    console_.Sleep(kSettleMilliseconds);
    return;
  }
  const std::int64_t settled = console_.NowMicroseconds() + std::int64_t{kSettleMilliseconds} * 1000;
  SleepToFailsafe(settled);
  console_.SleepUntil(settled);
}

// The run is sure to go on: the controller is told so.
void Cycle::Greet() {
  Print(output_, "\nEverything is ready\n\n");
  link_.Send(StartFrame.data(), StartFrame.size());
  Print(output_, "Running...\nPress ESC to quit\n");
}

// From the settling time on, until ESC or a stop signal. A port lost in the
// run is waited for with the joystick kept as it was (or as the failsafe
// puts it), so that games keep their device; once back, the controller is
// greeted and given its settling time as at the start.
void Cycle::RunUntilStopped(const char* portName, SerialPort& port) {
  Settle();
  while (PollUntilLost()) {
    Print(output_, "Lost serial connection, waiting for %s...\n", portName);
    PrintCause(output_, link_.LossCause());
    PrintNotice(output_, port.AwaitedDevice());
    LinkChanged(LinkState::kLost);
    if (!WaitUntilPortBack(portName)) return;
    link_.Send(StartFrame.data(), StartFrame.size());
    Settle();
  }
}

// Says how many log lines the run lost to an output that could not keep
// up; nothing when there were none, so an ordinary run's output is as ever.
void PrintDroppedLogLines(TextOutput& output, unsigned long dropped) {
  if (dropped == 1) Print(output, "Dropped 1 log line: the console could not keep up\n");
  if (dropped > 1) Print(output, "Dropped %lu log lines: the console could not keep up\n", dropped);
}

}  // namespace

RunOutcome RunBridge(const RunSettings& settings, const BridgePlatform& platform, const RunFollowers& followers) {
  RunWatcher* const watcher = followers.watcher;
  Console& console = platform.console;
  TextOutput& output = watcher != nullptr ? static_cast<TextOutput&>(*watcher) : console;
  const char* const portName = settings.portName.c_str();
  const RunScope runScope(console);
  PassTrace trace(followers.trace, console);

  // Declared in this order so that leaving the scope closes the link first
  // and releases the joystick second, whichever way the run ends.
  JoystickFeeder feeder(platform.driver, output);
  SerialLink link(platform.port, output);
  RunFailsafe failsafe(settings.failsafeMilliseconds, console, feeder, output);
  Cycle cycle(console, output, link, feeder, failsafe, watcher, trace);

  std::optional<KeyWatchScope> keyWatch;

  feeder.Attach(settings.deviceId, settings.disableLogging || settings.view != RunSettings::LiveView::kOff,
                settings.fullRange);
  if (!feeder.IsAttached()) {
    Print(output, "Couldn't connect to vJoy, quitting...\n");
    return RunOutcome::kCouldNotStart;
  }
  Print(output, "\n");
  link.Open(portName);
  if (!link.IsUp()) {
    if (!settings.waitForPort) {
      Print(output, "Couldn't connect to COM port, quitting...\n");
      return RunOutcome::kCouldNotStart;
    }
    keyWatch.emplace(console);
    Print(output, "Waiting for %s...\n", portName);
    cycle.LinkChanged(LinkState::kWaiting);
    if (!cycle.WaitUntilPortBack(portName)) return RunOutcome::kStopped;
  }
  cycle.Greet();
  // The key watch begins once the run is sure to go on, at the settle, or
  // already for a wait for a port that was not there at the start.
  if (!keyWatch) keyWatch.emplace(console);
  cycle.RunUntilStopped(portName, platform.port);
  keyWatch.reset();
  PrintDroppedLogLines(output, feeder.DroppedLogLines());
  return RunOutcome::kStopped;
}

}  // namespace stickbridge
