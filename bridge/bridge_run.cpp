#include "bridge/bridge_run.h"

#include "bridge/controller_frames.h"
#include "feeder/joystick_feeder.h"
#include "serial/serial_link.h"

namespace stickbridge {

namespace {

constexpr int kSettleMilliseconds = 2000;
constexpr int kPassMilliseconds = 10;

// The poll cycle: send, receive, feed a whole reply, test ESC, sleep. Its
// buffer is the caller's and is never cleared, so a short read leaves older
// bytes behind it; only the count decides what is fed.
void PollUntilStopped(SerialLink& link, JoystickFeeder& feeder, Console& console,
                      std::uint8_t (&buffer)[kReceiveCapacity]) {
  // ESC ends the run only at the top of the next pass, so the pass that saw
  // it still sleeps its 10 ms like every other.
  bool running = true;
  while (link.IsUp()) {
    if (!running || console.StopRequested()) break;
    link.Send(PollFrame.data(), PollFrame.size());
    const std::size_t count = link.Receive(buffer, sizeof buffer);
    if (IsWholeReply(buffer, count)) {
      feeder.Feed(DecodeReply(buffer));
    }
    if (console.EscPressed()) {
      running = false;
      Print(console, "\n\nDetected ESC, quitting...\n");
    }
    console.Sleep(kPassMilliseconds);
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
                     const RunOptions& /*options*/) {
  Console& console = platform.console;
  const RunScope runScope(console);
  std::uint8_t buffer[kReceiveCapacity] = {};

  // Declared in this order so that leaving the scope closes the link first
  // and releases the joystick second, whichever way the run ends.
  JoystickFeeder feeder(platform.driver, console);
  SerialLink link(platform.port, console);

  feeder.Attach(deviceId, disableLogging);
  if (!feeder.IsAttached()) {
    Print(console, "Couldn't connect to vJoy, quitting...\n");
    return RunOutcome::kCouldNotStart;
  }
  Print(console, "\n");
  link.Open(portName);
  if (!link.IsUp()) {
    Print(console, "Couldn't connect to COM port, quitting...\n");
    return RunOutcome::kCouldNotStart;
  }
  Print(console, "\nEverything is ready\n\n");
  link.Send(StartFrame.data(), StartFrame.size());
  Print(console, "Running...\nPress ESC to quit\n");
  {
    const KeyWatchScope keyWatch(console);
    console.Sleep(kSettleMilliseconds);
    PollUntilStopped(link, feeder, console, buffer);
  }
  PrintDroppedLogLines(console, feeder.DroppedLogLines());
  return RunOutcome::kStopped;
}

}  // namespace stickbridge
