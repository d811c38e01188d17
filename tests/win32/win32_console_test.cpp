// The Windows console's part in a run, at the seam of its system calls: the
// fine clock it obtains before the first sleep and gives back on every way
// out, the console control events that end a run as a stop signal does on
// Linux, QuickEdit switched off for the run, and the ESC press forgotten at
// its start. Then the same console on Wine's real calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/windows/windows_api.h"
// After windows.h, which it needs.
#include <mmsystem.h>

#include "bridge/bridge_run.h"
#include "bridge/controller_frames.h"
#include "bridge/windows/console.h"
#include "tests/support/bytes.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_port.h"
#include "tests/win32/send_escape.h"

namespace stickbridge {
namespace {

using testing::Bytes;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::kExpectedPollFrame;
using testing::RecordingDriver;
using testing::ScriptedPort;

// The console's system, as the test has it answer. Every call is written
// down; waits take no time, and report the stop request when the real
// event the console waits on has been set.
struct FakeConsoleSystem {
  // When false, CreateWaitableTimerExW returns null with ERROR_INVALID_PARAMETER, and the console
  // has to look for its clock at timeBeginPeriod.
  bool timerGranted = true;
  // SetWaitableTimer's return value. False stands for a timer that was created but cannot be set,
  // where the console is expected to wait on a plain time-out instead.
  bool timerArms = true;
  // When false, timeBeginPeriod answers TIMERR_NOCANDO. Together with timerGranted false, that
  // leaves the console nothing finer than the system tick.
  bool periodGranted = true;
  // When false, opening CONIN$ gives INVALID_HANDLE_VALUE, so there is no input mode to change, no
  // buffer to flush and no handle to close.
  bool hasConsole = true;
  DWORD consoleMode = 0x1F7;     // a console's default: QuickEdit on
  std::vector<SHORT> keyStates;  // GetAsyncKeyState's answers in turn, then 0
  // Runs at the start of each wait, with its number (0 = the settle).
  std::function<void(std::size_t, const HANDLE*)> onWait;
  // Runs inside the call that removes the control handler, so a test can note how far the run had
  // come at that moment and compare it with the state after the run.
  std::function<void()> onHandlerRemoved;
  // When false, GetConsoleMode fails for the standard output handle alone, which is how the
  // console tells a file or a pipe from a screen. The console input handle still answers.
  bool outputIsConsole = true;
  bool consoleTakesText = true;
  bool throttlingKnown = true;
  // Runs while the fake system() command is in progress, which is when the closing wait has its
  // control handler installed.
  std::function<void()> duringCommand;

  // One line of text for each seam call, in the order made. Tests compare it whole or filtered by
  // Only, so the wording in FakeCalls and in the expected lists must change together.
  std::vector<std::string> calls;
  std::wstring consoleText;  // what WriteConsoleW was given, all of it
  // Set when a handler is added and kept after its removal, so a test can still call it then, as a
  // late event on the system's thread would.
  PHANDLER_ROUTINE handler = nullptr;
  // The number of waits begun so far. It goes up after onWait has run, so the hook sees the settle
  // as wait 0 and the first pass's wait as wait 1.
  std::size_t waits = 0;
  std::size_t keyCalls = 0;
  // The three handles are real, unsignalled events, so they differ from one another and a real
  // WaitForMultipleObjects accepts them. Nothing sets the timer's event: its firing is made up in
  // the fake wait.
  const HANDLE timer = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE consoleInput = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE standardOutput = CreateEventW(nullptr, TRUE, FALSE, nullptr);

  // The console's own closeHandle is only recorded and closes nothing, so the real handles are
  // closed here, once each, whatever the run did.
  ~FakeConsoleSystem() {
    CloseHandle(timer);
    CloseHandle(consoleInput);
    CloseHandle(standardOutput);
  }
  // The format is argument 2 and the values start at 3 because the hidden this pointer of a member
  // function counts as argument 1.
  void Record(const char* format, ...) STICKBRIDGE_PRINTF_FORMAT(2, 3);
};

// The lambdas in FakeCalls capture nothing and find their system through this pointer. It must
// point at a living FakeConsoleSystem before a seam call is made, and a test that builds a second
// system has to redirect it first.
FakeConsoleSystem* fake = nullptr;

// GetAsyncKeyState's answers: down now, and pressed since the last call.
constexpr SHORT kKeyDown = static_cast<SHORT>(0x8000);
constexpr SHORT kPressedSinceLastCall = 0x0001;

// Text beyond 127 characters is cut off, with the terminator kept, so an expected call must be
// shorter than that to match.
void FakeConsoleSystem::Record(const char* format, ...) {
  char text[128];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  calls.emplace_back(text);
}

// Turns a handle into a name that is the same from run to run. A handle that is not one of the
// system's three comes out as "?", which makes a call on the wrong handle show up as a mismatch in
// the call list.
const char* Name(HANDLE handle) {
  if (handle == fake->timer) return "timer";
  if (handle == fake->consoleInput) return "console input";
  if (handle == fake->standardOutput) return "standard output";
  return "?";
}

// Builds the table of system calls the console is given. Each entry records its call first and
// then answers from the settings in fake, read at the time of the call, so a test may change a
// setting after the console has been built.
Win32ConsoleCalls FakeCalls() {
  Win32ConsoleCalls calls;
  calls.createWaitableTimerExW = [](LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD flags, DWORD) -> HANDLE {
    fake->Record("CreateWaitableTimerExW(0x%lX)", static_cast<unsigned long>(flags));
    if (fake->timerGranted) return fake->timer;
    SetLastError(ERROR_INVALID_PARAMETER);  // what a system before 1803 answers
    return nullptr;
  };
  calls.setWaitableTimer = [](HANDLE handle, const LARGE_INTEGER* due, LONG period, PTIMERAPCROUTINE, LPVOID,
                              BOOL resume) -> BOOL {
    // The due time is in units of 100 ns and a negative value is relative to now, so the settle of
    // 2 s is recorded as -20000000.
    fake->Record("SetWaitableTimer(%s, %lld, %ld, %d)", Name(handle), static_cast<long long>(due->QuadPart),
                 static_cast<long>(period), resume);
    return fake->timerArms;
  };
  calls.waitForMultipleObjects = [](DWORD count, const HANDLE* handles, BOOL all, DWORD timeout) -> DWORD {
    // The hook runs before the events are looked at, so a stop it causes is seen by this very wait
    // and not by the next one.
    if (fake->onWait) fake->onWait(fake->waits, handles);
    ++fake->waits;
    // Two handles mean the stop event and the timer, with the timer ending the wait; one handle
    // means the stop event alone, with the time-out ending it. The recorded text shows which way
    // the console chose.
    if (count == 2) {
      fake->Record("Wait(stop, %s, %s)", Name(handles[1]), timeout == INFINITE ? "no time-out" : "time-out");
    } else {
      fake->Record("Wait(stop, %lu ms)", static_cast<unsigned long>(timeout));
    }
    // The stop event is the console's own; the timer's stand-in never fires
    // by itself, so it "fires" when the stop has not been asked.
    const DWORD now = ::WaitForMultipleObjects(count, handles, all, 0);
    // The real call was made with a time-out of 0, so it only looks. Any answer but WAIT_TIMEOUT,
    // a failure included, goes back to the console unchanged.
    if (now != WAIT_TIMEOUT) return now;
    // With two handles the answer is the index of the second, as if the timer had fired; with one
    // it is a time-out, as if the time had passed. Either way the sleep is over at once and the
    // run goes on.
    return count == 2 ? WAIT_OBJECT_0 + 1 : WAIT_TIMEOUT;
  };
  calls.closeHandle = [](HANDLE handle) -> BOOL {
    fake->Record("CloseHandle(%s)", Name(handle));
    return TRUE;
  };
  calls.timeBeginPeriod = [](UINT period) -> UINT {
    fake->Record("timeBeginPeriod(%u)", period);
    return fake->periodGranted ? TIMERR_NOERROR : TIMERR_NOCANDO;
  };
  calls.timeEndPeriod = [](UINT period) -> UINT {
    fake->Record("timeEndPeriod(%u)", period);
    return TIMERR_NOERROR;
  };
  calls.sleep = [](DWORD milliseconds) { fake->Record("Sleep(%lu)", static_cast<unsigned long>(milliseconds)); };
  calls.getAsyncKeyState = [](int key) -> SHORT {
    fake->Record("GetAsyncKeyState(0x%X)", static_cast<unsigned>(key));
    // Answers are handed out by call number. With {0, kKeyDown} the first call, which clears the
    // stale press, gets 0 and the first pass's test finds the key down; later calls get 0.
    const std::size_t call = fake->keyCalls++;
    return call < fake->keyStates.size() ? fake->keyStates[call] : 0;
  };
  calls.setConsoleCtrlHandler = [](PHANDLER_ROUTINE routine, BOOL add) -> BOOL {
    fake->Record("SetConsoleCtrlHandler(%s)", add ? "add" : "remove");
    if (add) fake->handler = routine;
    if (!add && fake->onHandlerRemoved) fake->onHandlerRemoved();
    return TRUE;
  };
  calls.createFileW = [](LPCWSTR name, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) -> HANDLE {
    fake->Record("CreateFileW(%ls)", name);
    if (fake->hasConsole) return fake->consoleInput;
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  };
  calls.getConsoleMode = [](HANDLE handle, LPDWORD mode) -> BOOL {
    fake->Record("GetConsoleMode(%s)", Name(handle));
    // Checked before the mode is stored, so a failing call leaves the caller's variable untouched,
    // and limited to standard output so that the console input can still be asked for its mode.
    if (handle == fake->standardOutput && !fake->outputIsConsole) {
      SetLastError(ERROR_INVALID_HANDLE);  // a file's or a pipe's answer
      return FALSE;
    }
    *mode = fake->consoleMode;
    return TRUE;
  };
  calls.setConsoleMode = [](HANDLE handle, DWORD mode) -> BOOL {
    fake->Record("SetConsoleMode(%s, 0x%lX)", Name(handle), static_cast<unsigned long>(mode));
    return TRUE;
  };
  calls.getStdHandle = [](DWORD which) -> HANDLE {
    // The standard handle constants are small negative numbers held in a DWORD. Read as signed,
    // the one for output is recorded as -11 and not as 4294967285.
    fake->Record("GetStdHandle(%ld)", static_cast<long>(static_cast<LONG>(which)));
    return fake->standardOutput;
  };
  calls.writeConsoleW = [](HANDLE handle, const VOID* text, DWORD count, LPDWORD written, LPVOID) -> BOOL {
    fake->Record("WriteConsoleW(%s, %lu)", Name(handle), static_cast<unsigned long>(count));
    // A refusal comes before the text is kept or the written count is set, so consoleText stays
    // empty and the test can tell that the text took the other way, through the stream.
    if (!fake->consoleTakesText) return FALSE;
    fake->consoleText.append(static_cast<const wchar_t*>(text), count);
    *written = count;
    return TRUE;
  };
  calls.flushConsoleInputBuffer = [](HANDLE handle) -> BOOL {
    fake->Record("FlushConsoleInputBuffer(%s)", Name(handle));
    return TRUE;
  };
  calls.setProcessInformation = [](HANDLE process, PROCESS_INFORMATION_CLASS kind, LPVOID information,
                                   DWORD size) -> BOOL {
    const auto* state = static_cast<const PROCESS_POWER_THROTTLING_STATE*>(information);
    // The size is compared before Version is read, and the && stops at the first mismatch, so a
    // smaller structure of another kind is never read beyond its end.
    const bool throttling = process == GetCurrentProcess() && kind == ProcessPowerThrottling && size == sizeof *state &&
                            state->Version == PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    // A call that is not a well-formed power throttling request is recorded as "?" with zero
    // masks, so it can't be mistaken for the expected one.
    fake->Record("SetProcessInformation(%s, control 0x%lX, state 0x%lX)", throttling ? "power throttling" : "?",
                 throttling ? static_cast<unsigned long>(state->ControlMask) : 0ul,
                 throttling ? static_cast<unsigned long>(state->StateMask) : 0ul);
    if (fake->throttlingKnown) return TRUE;
    SetLastError(ERROR_INVALID_PARAMETER);  // a system before Windows 10 1709
    return FALSE;
  };
  calls.runCommand = [](const char* command) -> int {
    fake->Record("system(%s)", command);
    if (fake->duringCommand) fake->duringCommand();
    return 0;
  };
  return calls;
}

// A console on the fake system that keeps its transcript, as the scripted
// console of the portable tests does, so runs can be compared line for line.
class RecordedConsole : public Win32Console {
 public:
  // Everything but the two writes is the real Win32Console code, working on the fake calls. The
  // writes are replaced so that text lands in strings and adds no GetStdHandle or WriteConsoleW
  // entries to the call list.
  RecordedConsole() : Win32Console(FakeCalls()) {}
  void Write(const char* text, std::size_t length) override { transcript.append(text, length); }
  void WriteError(const char* text, std::size_t length) override { errors.append(text, length); }
  std::string transcript, errors;
};

// A whole reply carrying these channels.
Bytes Reply(std::int16_t lHori, std::int16_t lVert, std::int16_t rHori, std::int16_t rVert, std::int16_t sw) {
  // Starts from zeros, so the bytes between and after the five channels are 0. Each channel is
  // stored low byte first at its own offset.
  Bytes reply(ControllerReply::kSize, 0);
  reply[0] = ControllerReply::kFirstByte;
  testing::PutLittleEndian(reply, ControllerReply::kLHori, lHori);
  testing::PutLittleEndian(reply, ControllerReply::kLVert, lVert);
  testing::PutLittleEndian(reply, ControllerReply::kRHori, rHori);
  testing::PutLittleEndian(reply, ControllerReply::kRVert, rVert);
  testing::PutLittleEndian(reply, ControllerReply::kSwitchValue, sw);
  return reply;
}

// A controller that answers every poll at once with the same reply, so that
// every pass is fed and sleeps out the rest of its 10 ms on the console's
// clock; a pass left unanswered would spend them in the port's wait, on the
// real clock, which this fake system does not move.
class AnsweringPort : public ScriptedPort {
 public:
  // Only the poll frame is answered; the start frame gets nothing back. The lambda holds this
  // object's address, so the port must not be copied or moved once built.
  AnsweringPort() {
    onWrite = [this](const Bytes& frame) {
      if (frame == kExpectedPollFrame) Land(Reply(1, 2, 3, 4, 0));
    };
  }
};

const std::string kAttached =
    std::string(testing::kDriverFound) + "vJoy Device 1 is free\nAcquired vJoy Interface number 1\n";
const std::string kReady =
    "\nCreating serial connection\nFound serial port\nConnected to serial port\n"
    "\nEverything is ready\n\nRunning...\nPress ESC to quit\n";
const std::string kEsc = "\n\nDetected ESC, quitting...\n";
const std::string kTeardown = "Closed serial connection\nDisconnected from joystick\n";
// What the channels 1, 2, 3, 4 and switch value 0 of AnsweringPort's reply become: each axis is
// printed with 1000 added, so left horizontal 1 reads 1001 and left vertical 2 reads 1002.
const std::string kReport = "L vert: 1002  | L hori: 1001  | R vert: 1004  | R hori: 1003  | btn: 0\n";

// One log line for each pass, every one fed.
std::string Reports(std::size_t passes) {
  std::string reports;
  for (std::size_t i = 0; i < passes; ++i) reports += kReport;
  return reports;
}

// The driver calls of a whole run: connect, one set of feed calls for each reported pass, then the
// release. With 0 reports the device is still acquired, reset and relinquished. The axis values
// must agree with kReport.
std::vector<std::string> RunCalls(std::size_t reports) {
  std::vector<std::string> calls = {"vJoyEnabled()",
                                    "GetvJoyManufacturerString()",
                                    "GetvJoyProductString()",
                                    "GetvJoySerialNumberString()",
                                    "GetVJDStatus(1)",
                                    "AcquireVJD(1)",
                                    "ResetVJD(1)"};
  for (std::size_t i = 0; i < reports; ++i) {
    for (std::string& call : RecordingDriver::FeedCalls(1001, 1002, 1003, 1004, 0)) calls.push_back(call);
  }
  calls.push_back("RelinquishVJD(1)");
  return calls;
}

// The bytes a run sends: the start frame once, then one poll for each pass. A run stopped during
// the settle has sent the start frame alone, which is Wire(0).
std::vector<std::uint8_t> Wire(std::size_t polls) {
  std::vector<std::uint8_t> wire(StartFrame.begin(), StartFrame.end());
  for (std::size_t i = 0; i < polls; ++i) wire.insert(wire.end(), PollFrame.begin(), PollFrame.end());
  return wire;
}

// The calls whose name starts with one of these.
std::vector<std::string> Only(const std::vector<std::string>& calls, std::vector<std::string> names) {
  // The order of the calls is kept, and the break keeps a call once even when two of the prefixes
  // fit it. A longer prefix narrows the choice: "CloseHandle(timer)" leaves out the closing of the
  // console input.
  std::vector<std::string> kept;
  for (const std::string& call : calls) {
    for (const std::string& name : names) {
      if (call.compare(0, name.size(), name) == 0) {
        kept.push_back(call);
        break;
      }
    }
  }
  return kept;
}

class Win32ConsoleAtTheSeam : public ::testing::Test {
 protected:
  // The members are built before this body runs and destroyed after the destructor's body, so fake
  // is null at both times. The console may therefore make no seam call in its constructor or
  // destructor; one would dereference null.
  Win32ConsoleAtTheSeam() { fake = &system; }
  ~Win32ConsoleAtTheSeam() override { fake = nullptr; }

  void Run() { RunBridge("COM3", 1, false, BridgePlatform{console, port, driver}); }

  FakeConsoleSystem system;
  AnsweringPort port;
  RecordingDriver driver;
  RecordedConsole console;
};

// --- The fine clock ---

// A pass sleeps until 10 ms after its start: for the time left of it, read
// on the real clock, so only its bounds are known.
MATCHER_P(TimerDueWithin, microseconds,
          "sets the timer for a relative time of at most " + std::to_string(microseconds) + " us") {
  // The last character is read too, so the line must go on to its closing bracket. For a limit of
  // 10000 us, "SetWaitableTimer(timer, -99870, 0, 0)" gives -99870, which lies between -100000 and
  // 0 and matches; a due time of 0 or more would not be relative and fails.
  long long due = 0;
  char end = 0;
  return std::sscanf(arg.c_str(), "SetWaitableTimer(timer, %lld, 0, 0%c", &due, &end) == 2 && end == ')' && due < 0 &&
         due >= -10LL * microseconds;
}
// A wait or a sleep in whole milliseconds, rounded up: "Wait(stop, " or "Sleep(".
MATCHER_P2(MillisecondsWithin, call, milliseconds,
           std::string(call) + "at most " + std::to_string(milliseconds) + " ms)") {
  // The prefix is compared first and then a number must follow at once. With "Wait(stop, " and 10,
  // "Wait(stop, 9 ms)" matches, "Wait(stop, 2000 ms)" is too long, and "Wait(stop, timer, no
  // time-out)" has no number to read. A wait of 0 ms fails as well.
  const std::string prefix = call;
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  unsigned long asked = 0;
  char end = 0;
  return std::sscanf(arg.c_str() + prefix.size(), "%lu%c", &asked, &end) == 2 && asked >= 1 &&
         asked <= static_cast<unsigned long>(milliseconds);
}
// A fed pass takes far less than its 10 ms, so its sleep is never skipped.
::testing::Matcher<std::string> TimerDueWithinAPass() { return TimerDueWithin(10000); }
::testing::Matcher<std::string> TimedWaitWithinAPass() { return MillisecondsWithin("Wait(stop, ", 10); }

using CallMatchers = std::vector<::testing::Matcher<std::string>>;

// What the system grants, the clock the console must end up with, and the seam calls expected in
// three stretches: obtaining the clock, sleeping on it, giving it back.
struct ClockGrant {
  const char* name;
  bool timer, arms, period;
  Win32Console::Clock clock;
  CallMatchers settleAndPass;  // the clock's calls for the settle and one pass
  std::vector<std::string> obtain, giveBack;
};
void PrintTo(const ClockGrant& value, std::ostream* out) { *out << value.name; }

// Two sleeps of two calls each: the timer is set, then waited for together with the stop event.
// The settle's time is exact, while the pass's depends on how long the pass had taken.
const CallMatchers kTimerWaits = {"SetWaitableTimer(timer, -20000000, 0, 0)", "Wait(stop, timer, no time-out)",
                                  TimerDueWithinAPass(), "Wait(stop, timer, no time-out)"};
// Without a timer the same two sleeps are one call each, with the time in whole milliseconds as
// the wait's own time-out.
const CallMatchers kTimedWaits = {"Wait(stop, 2000 ms)", TimedWaitWithinAPass()};

class Win32ConsoleClock : public Win32ConsoleAtTheSeam, public ::testing::WithParamInterface<ClockGrant> {};

// ESC is found down at the first pass, so the run is the settle and one whole pass with its
// report. The three stretches are joined and compared as one exact list, so a missing, extra or
// misplaced clock call fails.
TEST_P(Win32ConsoleClock, IsTheFinestGrantedObtainedBeforeTheFirstSleepAndGivenBackAfterTheTeardown) {
  const ClockGrant& grant = GetParam();
  system.timerGranted = grant.timer;
  system.timerArms = grant.arms;
  system.periodGranted = grant.period;
  system.keyStates = {0, kKeyDown};  // the clear, then ESC down at the first pass

  Run();

  EXPECT_EQ(console.transcript, kAttached + kReady + kReport + kEsc + kTeardown);
  // Read after the run, when the clock has already been given back: RunClock still tells which one
  // the run had.
  EXPECT_EQ(console.RunClock(), grant.clock);
  // "Sleep" is in the filter although no case expects it: a plain sleep in the middle of a run
  // can't be cut short by the stop event, and would show up here as an extra call.
  const std::vector<std::string> clockCalls =
      Only(system.calls, {"CreateWaitableTimerExW", "timeBeginPeriod", "timeEndPeriod", "SetWaitableTimer", "Wait",
                          "Sleep", "CloseHandle(timer)"});
  CallMatchers expected(grant.obtain.begin(), grant.obtain.end());
  expected.insert(expected.end(), grant.settleAndPass.begin(), grant.settleAndPass.end());
  expected.insert(expected.end(), grant.giveBack.begin(), grant.giveBack.end());
  EXPECT_THAT(clockCalls, ElementsAreArray(expected));
}

// A timer that can't be set is tried again at each sleep, is followed by a timed wait, and still
// counts as the high-resolution clock because its handle was granted and has to be closed. A
// refused period has nothing to give back, since timeEndPeriod belongs only to a timeBeginPeriod
// that succeeded.
INSTANTIATE_TEST_SUITE_P(Grants, Win32ConsoleClock,
                         ::testing::Values(ClockGrant{"HighResolutionTimer",
                                                      true,
                                                      true,
                                                      true,
                                                      Win32Console::Clock::kHighResolutionTimer,
                                                      kTimerWaits,
                                                      {"CreateWaitableTimerExW(0x2)"},
                                                      {"CloseHandle(timer)"}},
                                           ClockGrant{
                                               "TimerThatCannotBeSetWaitsOnTheTimeOut",
                                               true,
                                               false,
                                               true,
                                               Win32Console::Clock::kHighResolutionTimer,
                                               {"SetWaitableTimer(timer, -20000000, 0, 0)", "Wait(stop, 2000 ms)",
                                                TimerDueWithinAPass(), TimedWaitWithinAPass()},
                                               {"CreateWaitableTimerExW(0x2)"},
                                               {"CloseHandle(timer)"}},
                                           ClockGrant{"OneMillisecondPeriod",
                                                      false,
                                                      true,
                                                      true,
                                                      Win32Console::Clock::kOneMillisecondPeriod,
                                                      kTimedWaits,
                                                      {"CreateWaitableTimerExW(0x2)", "timeBeginPeriod(1)"},
                                                      {"timeEndPeriod(1)"}},
                                           ClockGrant{"NothingFinerThanTheTick",
                                                      false,
                                                      true,
                                                      false,
                                                      Win32Console::Clock::kSystemTick,
                                                      kTimedWaits,
                                                      {"CreateWaitableTimerExW(0x2)", "timeBeginPeriod(1)"},
                                                      {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The end of a pass ---

struct PassEnd {
  // inRun decides whether BeginRun comes first, and timer whether the high-resolution timer is
  // granted. An empty list of calls means that no sleep may be made at all.
  const char* name;
  bool inRun, timer;
  std::int64_t leftMicroseconds;  // from now to the end of the pass
  CallMatchers calls;             // the clock's
};
void PrintTo(const PassEnd& value, std::ostream* out) { *out << value.name; }

class Win32ConsolePassEnd : public Win32ConsoleAtTheSeam, public ::testing::WithParamInterface<PassEnd> {};

TEST_P(Win32ConsolePassEnd, SleepsWhatIsLeftOfThePassOnTheRunsClock) {
  const PassEnd& end = GetParam();
  system.timerGranted = end.timer;
  if (end.inRun) console.BeginRun();
  // Drops what BeginRun recorded, so that only the calls of the one SleepUntil below are compared.
  system.calls.clear();
  // The clock is read here and again inside SleepUntil, so the time asked for is 5000 us or a
  // little less, which is why the matchers check bounds. With -1 the end has already passed.
  console.SleepUntil(console.NowMicroseconds() + end.leftMicroseconds);
  EXPECT_THAT(Only(system.calls, {"SetWaitableTimer", "Wait", "Sleep"}), ElementsAreArray(end.calls));
  // Also called in the case that had no BeginRun, so EndRun has to cope with a run that was never
  // begun.
  console.EndRun();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, Win32ConsolePassEnd,
    ::testing::Values(PassEnd{"OnTheTimer", true, true, 5000, {TimerDueWithin(5000), "Wait(stop, timer, no time-out)"}},
                      PassEnd{"OnTheStopEventWithoutATimer", true, false, 5000, {MillisecondsWithin("Wait(stop, ", 5)}},
                      PassEnd{"OutsideARun", false, true, 5000, {MillisecondsWithin("Sleep(", 5)}},
                      // A pass that took its whole time starts the next at once.
                      PassEnd{"AlreadyOver", true, true, -1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Every way out gives back what the run took ---

enum class WayOut { Esc, CtrlC, DriverDisabled, DeviceOwnedElsewhere, PortMissing };

// One way for a run to end, the clock it ran on, and the exact text it must have printed by then.
struct Ending {
  const char* name;
  WayOut way;
  bool timer;
  std::string transcript;
};
void PrintTo(const Ending& value, std::ostream* out) { *out << value.name; }

class Win32ConsoleWayOut : public Win32ConsoleAtTheSeam, public ::testing::WithParamInterface<Ending> {};

// Whatever ends the run, even a driver or a port that fails before the first pass, the same things
// must be taken and given back in the same order. The one difference allowed is the clock the
// system granted.
TEST_P(Win32ConsoleWayOut, GivesBackTheClockTheHandlerAndTheConsoleModeAfterTheTeardown) {
  const Ending& ending = GetParam();
  system.timerGranted = ending.timer;
  // The zero is written as a SHORT so that both arms of the choice have the list's element type; a
  // plain 0 would make the result an int, which the braces refuse to narrow.
  system.keyStates = {0, ending.way == WayOut::Esc ? kKeyDown : SHORT{0}};
  driver.enabled = ending.way != WayOut::DriverDisabled;
  if (ending.way == WayOut::DeviceOwnedElsewhere) driver.status = JoystickDriver::kOwnedElsewhere;
  port.present = ending.way != WayOut::PortMissing;
  if (ending.way == WayOut::CtrlC) {
    system.onWait = [this](std::size_t wait, const HANDLE*) {
      // Wait 0 is the settle and wait 2 is the sleep of the second pass, so the run ends after two
      // reports. The handler can be called on the run's own thread because it returns at once for
      // Ctrl+C; for an event that closes the program it would hold that thread.
      if (wait == 2) system.handler(CTRL_C_EVENT);
    };
  }
  // The lengths of the transcript and of the driver's call list when the handler is removed. If
  // either has grown once Run returns, part of the teardown came too late.
  std::size_t transcriptAtEnd = 0, callsAtEnd = 0;
  system.onHandlerRemoved = [&] {
    transcriptAtEnd = console.transcript.size();
    callsAtEnd = driver.calls.size();
  };

  Run();

  EXPECT_EQ(console.transcript, ending.transcript);
  // Nothing of the run comes after the console is given back.
  EXPECT_EQ(transcriptAtEnd, console.transcript.size());
  EXPECT_EQ(callsAtEnd, driver.calls.size());
  const std::vector<std::string> bracket =
      Only(system.calls, {"CreateWaitableTimerExW", "timeBeginPeriod", "timeEndPeriod", "CloseHandle", "CreateFileW",
                          "GetConsoleMode", "SetConsoleMode", "SetConsoleCtrlHandler"});
  const std::vector<std::string> obtain =
      ending.timer ? std::vector<std::string>{"CreateWaitableTimerExW(0x2)"}
                   : std::vector<std::string>{"CreateWaitableTimerExW(0x2)", "timeBeginPeriod(1)"};
  // The clock is the last thing given back, after the console input handle: it was also the first
  // taken, so the rest of the run's set-up lies inside it.
  const std::string giveBack = ending.timer ? "CloseHandle(timer)" : "timeEndPeriod(1)";
  std::vector<std::string> expected = obtain;
  // The handler is added after the mode is changed and removed before the mode is restored, so
  // taking and giving back mirror each other. The mode differs by 0x40 alone: 0x1F7 becomes 0x1B7
  // for the run and 0x1F7 again.
  for (const char* call :
       {"CreateFileW(CONIN$)", "GetConsoleMode(console input)", "SetConsoleMode(console input, 0x1B7)",
        "SetConsoleCtrlHandler(add)", "SetConsoleCtrlHandler(remove)", "SetConsoleMode(console input, 0x1F7)",
        "CloseHandle(console input)"}) {
    expected.emplace_back(call);
  }
  expected.push_back(giveBack);
  EXPECT_THAT(bracket, ElementsAreArray(expected));
  // The stale ESC is cleared first of all, before any sleep.
  ASSERT_FALSE(system.calls.empty());
  EXPECT_EQ(system.calls.front(), "GetAsyncKeyState(0x1B)");
}

const std::string kNoDriver =
    "Creating vJoy connection\nvJoy driver not enabled: Failed Getting vJoy attributes.\n"
    "Couldn't connect to vJoy, quitting...\nDisconnected from joystick\n";
const std::string kOwned = std::string(testing::kDriverFound) +
                           "vJoy Device 1 is already owned by another feeder\nCannot continue\n"
                           "Couldn't connect to vJoy, quitting...\nDisconnected from joystick\n";
// The serial connection was never made, so "Closed serial connection" is missing, while the
// joystick, which had been acquired, is still disconnected.
const std::string kNoPort = kAttached +
                            "\nCreating serial connection\nERROR: Handle was not attached. Reason: COM3 not "
                            "available.\nCouldn't connect to COM port, quitting...\nDisconnected from joystick\n";

// The two Ctrl+C endings have no ESC line: a stop request goes straight to the teardown. Both
// clocks are covered for ESC and for Ctrl+C, since their sleeps learn of a stop by different
// waits.
INSTANTIATE_TEST_SUITE_P(
    Endings, Win32ConsoleWayOut,
    ::testing::Values(Ending{"EscOnTimer", WayOut::Esc, true, kAttached + kReady + kReport + kEsc + kTeardown},
                      Ending{"EscOnPeriod", WayOut::Esc, false, kAttached + kReady + kReport + kEsc + kTeardown},
                      Ending{"CtrlCOnTimer", WayOut::CtrlC, true, kAttached + kReady + Reports(2) + kTeardown},
                      Ending{"CtrlCOnPeriod", WayOut::CtrlC, false, kAttached + kReady + Reports(2) + kTeardown},
                      Ending{"DriverDisabled", WayOut::DriverDisabled, true, kNoDriver},
                      Ending{"DeviceOwnedElsewhere", WayOut::DeviceOwnedElsewhere, false, kOwned},
                      Ending{"PortMissing", WayOut::PortMissing, true, kNoPort}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Console control events ---

struct ControlEvent {
  const char* name;
  DWORD event;
  bool endsTheProcess;  // the handler must hold the process until the run is over
};
void PrintTo(const ControlEvent& value, std::ostream* out) { *out << value.name; }

// Which wait the event arrives in and how many whole passes the run must then have made. During
// wait 2, the second pass's sleep, that is 2; during the settle it is 0.
struct StopPoint {
  std::size_t duringWait;  // 0: the settle
  std::size_t passes;
};

class Win32ConsoleControlEvent : public Win32ConsoleAtTheSeam, public ::testing::WithParamInterface<ControlEvent> {};

// The same ends as a stop signal after one and after three sleeps on Linux:
// the pass in progress finishes, no ESC line, the full teardown.
TEST_P(Win32ConsoleControlEvent, EndsTheRunAsAStopSignalDoes) {
  const ControlEvent& control = GetParam();
  for (const StopPoint stop : {StopPoint{0, 0}, StopPoint{2, 2}}) {
    SCOPED_TRACE("during wait " + std::to_string(stop.duringWait));
    // Each stop point gets a fresh system, port, driver and console, as call lists and counters
    // only grow. fake is redirected before the console is built and used.
    FakeConsoleSystem freshSystem;
    fake = &freshSystem;
    AnsweringPort freshPort;
    RecordingDriver freshDriver;
    RecordedConsole freshConsole;
    std::thread handlerThread;
    // Atomic because the handler's thread writes it while the run's thread reads it in
    // onHandlerRemoved, with no join between the two for the closing events.
    std::atomic<bool> handlerReturned{false};
    std::atomic<BOOL> handlerAnswer{FALSE};
    // Starts as true so that the closing events, which expect false, also fail when the handler is
    // never removed and the hook below never runs.
    bool returnedBeforeTheRunWasOver = true;
    freshSystem.onWait = [&](std::size_t wait, const HANDLE* handles) {
      if (wait != stop.duringWait) return;
      // Windows calls a control handler on a thread of its own, and for the closing events it
      // stays inside the handler until the run is over. Called on the run's thread, it would wait
      // for a run that could not go on.
      handlerThread = std::thread([&] {
        handlerAnswer = freshSystem.handler(control.event);
        handlerReturned = true;
      });
      // Before the fake wait looks at the stop event, the stop must really have been asked for, or
      // the run could make one more pass. A closing handler does not return yet, so its event is
      // awaited instead, for 5 s at most.
      if (control.endsTheProcess) {
        // The handler has asked for the stop when the run's event is set.
        ASSERT_EQ(WaitForSingleObject(handles[0], 5000), WAIT_OBJECT_0);
      } else {
        // For Ctrl+C and Ctrl+Break the handler returns straight away. Joining here makes sure
        // that handlerReturned is set before the run goes on, so the later comparison does not
        // depend on timing.
        handlerThread.join();
      }
    };
    freshSystem.onHandlerRemoved = [&] { returnedBeforeTheRunWasOver = handlerReturned; };

    RunBridge("COM3", 1, false, BridgePlatform{freshConsole, freshPort, freshDriver});
    // The closing events' handler is released only by the end of the run, so its thread is joined
    // here. This must come before handlerAnswer is read and before the thread object is destroyed,
    // as destroying a joinable thread ends the program.
    if (handlerThread.joinable()) handlerThread.join();

    EXPECT_EQ(freshConsole.transcript, kAttached + kReady + Reports(stop.passes) + kTeardown);
    EXPECT_EQ(freshDriver.calls, RunCalls(stop.passes));
    EXPECT_EQ(freshPort.wire, Wire(stop.passes));
    // The settle and one sleep for each pass. The pass in which the stop arrives is counted,
    // because its wait had already begun.
    EXPECT_EQ(freshSystem.waits, stop.passes + 1);
    EXPECT_TRUE(handlerAnswer) << "the event is the run's, not the system's";
    // Ctrl+C and Ctrl+Break must have returned by the time the handler was removed, and the
    // closing events must not have, since Windows may end the process as soon as their handler
    // returns.
    EXPECT_EQ(returnedBeforeTheRunWasOver, !control.endsTheProcess);
    // A stop is no ESC: the key is tested once per pass only, after the clear.
    EXPECT_EQ(Only(freshSystem.calls, {"GetAsyncKeyState"}).size(), 1 + stop.passes);
  }
}

INSTANTIATE_TEST_SUITE_P(Events, Win32ConsoleControlEvent,
                         ::testing::Values(ControlEvent{"CtrlC", CTRL_C_EVENT, false},
                                           ControlEvent{"CtrlBreak", CTRL_BREAK_EVENT, false},
                                           ControlEvent{"WindowClosed", CTRL_CLOSE_EVENT, true},
                                           ControlEvent{"LogOff", CTRL_LOGOFF_EVENT, true},
                                           ControlEvent{"ShutDown", CTRL_SHUTDOWN_EVENT, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Win32ConsoleAtTheSeam, LeavesControlEventsToTheSystemOutsideARun) {
  console.BeginRun();
  // Kept in a local so that the same routine can be called again after EndRun, when it is no
  // longer registered.
  const PHANDLER_ROUTINE handler = system.handler;
  ASSERT_NE(handler, nullptr);
  // FALSE tells Windows to ask the next handler, in the end its own. 7 is none of the defined
  // control events, so even during a run it must neither be claimed nor count as a stop.
  EXPECT_FALSE(handler(7)) << "an event it does not know";
  EXPECT_FALSE(console.StopRequested());
  console.EndRun();
  EXPECT_THAT(Only(system.calls, {"SetConsoleCtrlHandler"}),
              ElementsAre("SetConsoleCtrlHandler(add)", "SetConsoleCtrlHandler(remove)"));
  // Should one still come in on the system's thread: not ours, so the
  // system's own handling ends the program, as before the run.
  for (DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT}) EXPECT_FALSE(handler(event));
  EXPECT_FALSE(console.StopRequested());
  // A sleep outside a run is a plain one.
  console.Sleep(10);
  // With no run there is no stop to wake for and no clock held, so the sleep makes a single call
  // with the full time.
  EXPECT_EQ(system.calls.back(), "Sleep(10)");
}

// --- QuickEdit ---

struct ConsoleModeCase {
  const char* name;
  bool hasConsole;
  DWORD mode;
  // The console input calls expected from BeginRun and from EndRun. An empty atEnd means that
  // nothing was kept open or changed that would have to be put back.
  std::vector<std::string> atBegin, atEnd;
};
void PrintTo(const ConsoleModeCase& value, std::ostream* out) { *out << value.name; }

class Win32ConsoleQuickEdit : public Win32ConsoleAtTheSeam, public ::testing::WithParamInterface<ConsoleModeCase> {};

TEST_P(Win32ConsoleQuickEdit, IsOffForTheRunAndAsFoundAfterIt) {
  const ConsoleModeCase& mode = GetParam();
  system.hasConsole = mode.hasConsole;
  system.consoleMode = mode.mode;
  // "CloseHandle(console" keeps the closing of the console input and leaves out that of the
  // clock's timer, which EndRun makes as well.
  const std::vector<std::string> names = {"CreateFileW", "GetConsoleMode", "SetConsoleMode", "CloseHandle(console"};
  console.BeginRun();
  EXPECT_THAT(Only(system.calls, names), ElementsAreArray(mode.atBegin));
  system.calls.clear();
  console.EndRun();
  EXPECT_THAT(Only(system.calls, names), ElementsAreArray(mode.atEnd));
}

// QuickEdit is 0x40 and the extended flag 0x80. 0x47 becomes 0x87 for the run: 0x40 cleared, 0x80
// added. It goes back as 0xC7, which is 0x47 with 0x80 added, because without that flag the
// restored 0x40 would have no effect. With QuickEdit already off, the handle is closed at once and
// EndRun has nothing to do.
INSTANTIATE_TEST_SUITE_P(
    Modes, Win32ConsoleQuickEdit,
    ::testing::Values(
        ConsoleModeCase{
            "DefaultConsole",
            true,
            0x1F7,
            {"CreateFileW(CONIN$)", "GetConsoleMode(console input)", "SetConsoleMode(console input, 0x1B7)"},
            {"SetConsoleMode(console input, 0x1F7)", "CloseHandle(console input)"}},
        // QuickEdit's bit counts only with the extended flag: both go back.
        ConsoleModeCase{"ReportedWithoutTheExtendedFlag",
                        true,
                        0x47,
                        {"CreateFileW(CONIN$)", "GetConsoleMode(console input)", "SetConsoleMode(console input, 0x87)"},
                        {"SetConsoleMode(console input, 0xC7)", "CloseHandle(console input)"}},
        ConsoleModeCase{"AlreadyOff",
                        true,
                        0x1B7,
                        {"CreateFileW(CONIN$)", "GetConsoleMode(console input)", "CloseHandle(console input)"},
                        {}},
        ConsoleModeCase{"NoConsole", false, 0x1F7, {"CreateFileW(CONIN$)"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- ESC pressed before the run ---

struct KeyHistory {
  const char* name;
  // The list is used up one answer per call, so the position of the first kKeyDown after the clear
  // decides how many passes the run makes.
  std::vector<SHORT> states;  // the clear's answer, then the passes'
  std::size_t passes;
};
void PrintTo(const KeyHistory& value, std::ostream* out) { *out << value.name; }

class Win32ConsoleStaleEsc : public Win32ConsoleAtTheSeam, public ::testing::WithParamInterface<KeyHistory> {};

TEST_P(Win32ConsoleStaleEsc, EndsNoRunButAKeyHeldDownStillDoes) {
  system.keyStates = GetParam().states;
  Run();
  EXPECT_EQ(port.wire, Wire(GetParam().passes));
  EXPECT_EQ(console.transcript, kAttached + kReady + Reports(GetParam().passes) + kEsc + kTeardown);
}

// In the first case the clear takes the old press, passes 1 and 2 find nothing and pass 3 finds
// the key down, so three polls are sent. In the second, the clear also finds the key down and
// ignores it, but pass 1 finds it down again and ends the run after one poll.
INSTANTIATE_TEST_SUITE_P(Keys, Win32ConsoleStaleEsc,
                         ::testing::Values(
                             // Pressed during the questions: only "pressed since the last call".
                             KeyHistory{"PressedBeforeTheRun", {kPressedSinceLastCall, 0, 0, kKeyDown}, 3},
                             // Still held at the first pass: down at every test.
                             KeyHistory{"HeldDownIntoTheRun", {kKeyDown | kPressedSinceLastCall, kKeyDown}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Power throttling ---

// Known or refused (a system before Windows 10 1709), the run is the same.
class Win32ConsolePowerThrottling : public Win32ConsoleAtTheSeam, public ::testing::WithParamInterface<bool> {};

TEST_P(Win32ConsolePowerThrottling, IsOffFromBeforeTheFirstSleepAndTheSystemsAgainAfterTheRun) {
  system.throttlingKnown = GetParam();
  system.keyStates = {0, kKeyDown};
  Run();
  EXPECT_EQ(console.transcript, kAttached + kReady + kReport + kEsc + kTeardown);
  // The control mask names the policies the process decides for itself, and a state of 0 turns
  // those off; a control mask of 0 leaves them to the system again. The second call is expected
  // even where the first was refused, and comes after the handler is removed.
  EXPECT_THAT(
      Only(system.calls, {"SetProcessInformation", "Wait", "SetConsoleCtrlHandler(remove)"}),
      ElementsAre("SetProcessInformation(power throttling, control 0x5, state 0x0)", "Wait(stop, timer, no time-out)",
                  "Wait(stop, timer, no time-out)", "SetConsoleCtrlHandler(remove)",
                  "SetProcessInformation(power throttling, control 0x0, state 0x0)"));
}

INSTANTIATE_TEST_SUITE_P(Systems, Win32ConsolePowerThrottling, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Known" : "Refused"); });

// --- Text on the console ---

// A file of the test's own as the standard stream.
class StreamFile {
 public:
  // GetTempFileNameA with 0 creates a file under a name not yet in use. It is then opened in
  // binary mode so that line ends reach it unchanged and the contents can be compared byte for
  // byte.
  StreamFile() {
    char folder[MAX_PATH];
    GetTempPathA(static_cast<DWORD>(sizeof folder), folder);
    char path[MAX_PATH];
    GetTempFileNameA(folder, "out", 0, path);
    path_ = path;
    file_ = std::fopen(path, "wb");
  }
  // The stream is closed before the file is deleted, since Windows refuses to delete a file that
  // is still open this way. After Contents it is already closed and the pointer is null.
  ~StreamFile() {
    if (file_ != nullptr) std::fclose(file_);
    DeleteFileA(path_.c_str());
  }
  // A copy would close the same stream and delete the same file a second time.
  StreamFile(const StreamFile&) = delete;
  StreamFile& operator=(const StreamFile&) = delete;
  std::FILE* Get() const { return file_; }
  // Closes the stream first, so that text still in its buffer reaches the file before it is read
  // back. Call it once, after the last write: from then on Get returns null.
  std::string Contents() {
    std::fclose(file_);
    file_ = nullptr;
    std::string text;
    if (std::FILE* file = std::fopen(path_.c_str(), "rb")) {
      char buffer[4096];
      for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
      std::fclose(file);
    }
    return text;
  }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

struct TextCase {
  const char* name;
  // console says whether standard output is a screen, and consoleTakesText whether WriteConsoleW
  // accepts text there. The second matters only when the first is true.
  bool console, consoleTakesText;
  std::string text;
  std::wstring onConsole;
  std::string inStream;  // after "pending", which the stream held before
};
void PrintTo(const TextCase& value, std::ostream* out) { *out << value.name; }

// A French system's text, and a path under a user's folder.
const std::string kRefused = "CreateFileA C:\\Users\\Jos\xc3\xa9: Acc\xc3\xa8s refus\xc3\xa9.\n";
const std::wstring kRefusedWide = L"CreateFileA C:\\Users\\Jos\u00e9: Acc\u00e8s refus\u00e9.\n";
// Longer than one piece, with a two-byte and a four-byte character (two
// UTF-16 units) across the pieces' border.
const std::string kLong = std::string(1023, 'a') + "\xc3\xa9" + std::string(1021, 'b') + "\xf0\x9f\x8e\xae.";
// In kLong the two-byte character takes bytes 1023 and 1024 and the four-byte one bytes 2046 to
// 2049, so cuts after 1024 and 2048 bytes both fall inside a character. Converted piece by piece
// without care, each half would come out as a replacement character and this comparison would
// fail.
const std::wstring kLongWide = std::wstring(1023, L'a') + L"\u00e9" + std::wstring(1021, L'b') + L"\U0001F3AE.";

class Win32ConsoleText : public Win32ConsoleAtTheSeam, public ::testing::WithParamInterface<TextCase> {};

TEST_P(Win32ConsoleText, ReachesAConsoleAsUtf16AndAFileAsUtf8) {
  const TextCase& text = GetParam();
  system.outputIsConsole = text.console;
  system.consoleTakesText = text.consoleTakesText;
  StreamFile stream;
  // Left in the stream's buffer, unflushed, to show that text written earlier is kept and stays
  // ahead of what WriteUtf8 adds.
  std::fputs("pending", stream.Get());
  WriteUtf8(FakeCalls(), STD_OUTPUT_HANDLE, stream.Get(), text.text.data(), text.text.size());
  // The pieces given to WriteConsoleW are joined before they are compared, so this checks the text
  // and not how it was divided.
  EXPECT_EQ(system.consoleText, text.onConsole);
  EXPECT_EQ(stream.Contents(), "pending" + text.inStream);
  EXPECT_EQ(system.calls.front(), "GetStdHandle(-11)");
}

// A console gets the text once and the stream none of it. When WriteConsoleW refuses, the whole
// text goes to the stream as UTF-8, just as for a file, so nothing is lost and nothing appears
// twice.
INSTANTIATE_TEST_SUITE_P(Streams, Win32ConsoleText,
                         ::testing::Values(TextCase{"Console", true, true, kRefused, kRefusedWide, ""},
                                           TextCase{"ConsoleLongText", true, true, kLong, kLongWide, ""},
                                           TextCase{"FileOrPipe", false, true, kRefused, L"", kRefused},
                                           TextCase{"ConsoleThatRefusesTheText", true, false, kRefused, L"", kRefused}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- The closing wait ---

struct PauseCase {
  const char* name;
  bool hasConsole;
  std::vector<std::string> calls;
};
void PrintTo(const PauseCase& value, std::ostream* out) { *out << value.name; }

class Win32ConsolePause : public Win32ConsoleAtTheSeam, public ::testing::WithParamInterface<PauseCase> {};

// The call list is compared whole, so the order counts: keys typed during the run are flushed
// before the command starts, or one of them would end the pause at once, and the handler is in
// place before the command and gone after it.
TEST_P(Win32ConsolePause, EmptiesConsoleInputFirstAndTakesCtrlCAsAKey) {
  system.hasConsole = GetParam().hasConsole;
  // Each starts as the opposite of what is expected, so all three checks fail if the command is
  // never run.
  BOOL ctrlC = FALSE, ctrlBreak = FALSE, close = TRUE;
  system.duringCommand = [&] {
    ctrlC = system.handler(CTRL_C_EVENT);
    ctrlBreak = system.handler(CTRL_BREAK_EVENT);
    close = system.handler(CTRL_CLOSE_EVENT);
  };
  console.Pause();
  EXPECT_THAT(system.calls, ElementsAreArray(GetParam().calls));
  EXPECT_TRUE(ctrlC) << "handled: the process goes on to exit with the run's status";
  EXPECT_TRUE(ctrlBreak);
  EXPECT_FALSE(close) << "closing the window still ends the program";
}

// Without a console there is nothing to flush or close, but the handler and the pause command are
// used all the same.
INSTANTIATE_TEST_SUITE_P(Consoles, Win32ConsolePause,
                         ::testing::Values(PauseCase{"WithConsole",
                                                     true,
                                                     {"CreateFileW(CONIN$)", "FlushConsoleInputBuffer(console input)",
                                                      "CloseHandle(console input)", "SetConsoleCtrlHandler(add)",
                                                      "system(pause)", "SetConsoleCtrlHandler(remove)"}},
                                           PauseCase{"WithoutConsole",
                                                     false,
                                                     {"CreateFileW(CONIN$)", "SetConsoleCtrlHandler(add)",
                                                      "system(pause)", "SetConsoleCtrlHandler(remove)"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Wine's own calls ---

TEST(Win32ConsoleOnWine, SleepsOnAFineClockAndSaysWhich) {
  Win32Console console;
  console.BeginRun();
  const Win32Console::Clock clock = console.RunClock();
  const DWORD start = GetTickCount();
  for (int pass = 0; pass < 20; ++pass) console.Sleep(10);
  // The difference of two unsigned tick counts stays right even if the counter wraps to 0 in
  // between.
  const DWORD elapsed = GetTickCount() - start;
  console.EndRun();
  const char* name = clock == Win32Console::Clock::kHighResolutionTimer    ? "high-resolution waitable timer"
                     : clock == Win32Console::Clock::kOneMillisecondPeriod ? "timeBeginPeriod(1)"
                                                                           : "system tick";
  std::printf("The run's clock here: %s; 20 sleeps of 10 ms took %lu ms\n", name, static_cast<unsigned long>(elapsed));
  ::testing::Test::RecordProperty("clock", name);
  EXPECT_NE(clock, Win32Console::Clock::kSystemTick);
  // 20 sleeps of 10 ms make 200 ms; the 10 ms allowed below that cover the coarse steps of
  // GetTickCount. There is no upper limit, since a busy machine can stretch any sleep, so the time
  // is only printed.
  EXPECT_GE(elapsed, 190u);
}

// Passes that each take a few milliseconds of their own are paced by their
// start: each ends when its 10 ms are up, whatever it took. The figures say
// how late the ends came.
TEST(Win32ConsoleOnWine, EndsEachPassTenMillisecondsAfterItsStart) {
  Win32Console console;
  console.BeginRun();
  std::vector<double> late;
  std::int64_t passBegan = console.NowMicroseconds();
  const std::int64_t first = passBegan;
  for (int pass = 0; pass < 50; ++pass) {
    console.SleepMicroseconds(1000 + 100 * (pass % 30));
    console.SleepUntil(passBegan + 10000);
    const std::int64_t ended = console.NowMicroseconds();
    late.push_back(static_cast<double>(ended - (passBegan + 10000)) / 1000.0);
    // The next pass counts from the measured end, so a late end moves all later passes and is not
    // caught up. The total is therefore 500 ms plus the sum of the values in late.
    passBegan = ended;
  }
  const double elapsed = static_cast<double>(passBegan - first) / 1000.0;
  console.EndRun();
  // Sorted so that the middle element is the median and the last one the worst; the order of the
  // passes is no longer needed.
  std::sort(late.begin(), late.end());
  std::printf("50 passes of 1 to 3.9 ms of work took %.1f ms; a pass ended %.3f ms late at the median, %.3f at most\n",
              elapsed, late[late.size() / 2], late.back());
  EXPECT_EQ(console.RunClock(), Win32Console::Clock::kHighResolutionTimer);
}

// On a system that refuses the high-resolution timer: winmm's period, loaded
// at run time.
TEST(Win32ConsoleOnWine, FallsBackToTheOneMillisecondPeriod) {
  // All calls but one are the system's own, so the period is really asked for and given back, and
  // the sleeps take real time.
  Win32ConsoleCalls calls = Win32ConsoleCalls::System();
  calls.createWaitableTimerExW = [](LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD) -> HANDLE {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  };
  Win32Console console(calls);
  console.BeginRun();
  const DWORD start = GetTickCount();
  for (int pass = 0; pass < 20; ++pass) console.Sleep(10);
  const DWORD elapsed = GetTickCount() - start;
  console.EndRun();
  EXPECT_EQ(console.RunClock(), Win32Console::Clock::kOneMillisecondPeriod);
  EXPECT_GE(elapsed, 190u);
}

TEST(Win32ConsoleOnWine, ForgetsAnEscPressedBeforeTheRunButSeesOneHeldIntoIt) {
  // Discards a press that is still remembered from before this test, as GetAsyncKeyState reports
  // and then forgets it.
  GetAsyncKeyState(VK_ESCAPE);
  {
    Win32Console console;
    ASSERT_TRUE(SendEscape(true));
    // Pressed and released before the run: the key is up again, and all that is left is the
    // "pressed since the last call" mark, which BeginRun has to use up.
    ASSERT_TRUE(SendEscape(false));
    console.BeginRun();
    EXPECT_FALSE(console.EscPressed()) << "a press from the questions";
    console.EndRun();
  }
  {
    Win32Console console;
    ASSERT_TRUE(SendEscape(true));
    console.BeginRun();
    EXPECT_TRUE(console.EscPressed()) << "held down at the first pass";
    console.EndRun();
    // The key state belongs to the whole session and not to this console, so the key must be let
    // go or later tests would find it held.
    ASSERT_TRUE(SendEscape(false));
  }
  // Uses up the mark the second press left, so that a test run after this one starts with none.
  GetAsyncKeyState(VK_ESCAPE);
}

}  // namespace
}  // namespace stickbridge
