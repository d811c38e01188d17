// The Windows serial port at its Win32 seam, against a stand-in for the
// system's calls that scripts a driver no real port can be made into: one
// that never gives a request back, refuses the wait's time-outs, tells no
// queue, completes reads with nothing once its device is gone, or loses its
// COM name. The stand-in also keeps the clock the link measures on: a wait
// moves it on to the timer the port armed, or by the bound it waited, so
// every length below is the port's own, not this machine's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <deque>
#include <string>
#include <vector>

#include "base/fine_clock.h"
#include "base/windows/win32_error.h"
#include "base/windows/windows_api.h"
// After windows.h: the serial driver's request codes.
#include <winioctl.h>

#include "serial/serial_link.h"
#include "serial/windows/serial_port.h"
#include "tests/support/scripted_console.h"

namespace stickbridge {
namespace {

constexpr DWORD kGetModemStatus = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 26, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kGetCommStatus = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 27, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kSetTimeouts = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 7, METHOD_BUFFERED, FILE_ANY_ACCESS);

// What the scripted driver does with a request the line has nothing for.
enum class Idle {
  kPending,         // waits for bytes until cancelled, as a sound driver does
  kEmptyAtOnce,     // completes at once with success and nothing
  kNeverGivesBack,  // not even when cancelled
};

// The scripted system: its driver, its names, its clock, and every call.
struct FakeSystem {
  std::int64_t now = 1000000;
  std::int64_t timerDue = 0;
  HANDLE timer = nullptr;
  DWORD timerFlags = 0;
  bool refuseFineTimer = false;
  std::deque<std::uint8_t> line;  // bytes queued in the driver
  Idle idleRead = Idle::kPending;
  DWORD readError = 0;  // ReadFile refused with this at once
  bool writeNeverGivesBack = false;
  DWORD statusError = 0;  // ClearCommError's request refused
  DWORD modemError = 0;
  DWORD timeoutsError = 0;
  bool statusNeverGivesBack = false;
  bool nameAtOpen = true;
  bool nameNow = true;
  int nameQueries = 0;
  std::vector<std::string> calls;
  std::vector<std::int64_t> armedMicroseconds;
  std::vector<DWORD> readTotalConstants;

  // The one request in flight.
  bool pending = false;
  bool cancelled = false;
  bool givesBack = true;
  DWORD transferred = 0;
  std::uint8_t* readInto = nullptr;

  int Count(const std::string& call) const {
    int count = 0;
    for (const std::string& made : calls) count += made == call;
    return count;
  }
};
FakeSystem fake;

HANDLE AnyHandle() { return CreateEventW(nullptr, TRUE, FALSE, nullptr); }

HANDLE WINAPI FakeCreateFileA(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  fake.calls.push_back("CreateFileA");
  return AnyHandle();
}
BOOL WINAPI FakeGetCommState(HANDLE, LPDCB) { return TRUE; }
BOOL WINAPI FakeSetCommState(HANDLE, LPDCB) { return TRUE; }
BOOL WINAPI FakeSetCommTimeouts(HANDLE, LPCOMMTIMEOUTS) { return TRUE; }

BOOL Pend() {
  fake.pending = true;
  fake.cancelled = false;
  SetLastError(ERROR_IO_PENDING);
  return FALSE;
}
BOOL CompleteNow(DWORD transferred) {
  fake.pending = false;
  fake.cancelled = false;
  fake.transferred = transferred;
  return TRUE;
}
BOOL Refuse(DWORD error) {
  fake.pending = false;
  SetLastError(error);
  return FALSE;
}

DWORD TakeFromLine(std::uint8_t* into, DWORD count) {
  DWORD taken = 0;
  while (taken < count && !fake.line.empty()) {
    into[taken++] = fake.line.front();
    fake.line.pop_front();
  }
  return taken;
}

BOOL WINAPI FakeReadFile(HANDLE, LPVOID buffer, DWORD count, LPDWORD, LPOVERLAPPED) {
  fake.calls.push_back("ReadFile");
  if (fake.readError != 0) return Refuse(fake.readError);
  auto* into = static_cast<std::uint8_t*>(buffer);
  if (!fake.line.empty()) return CompleteNow(TakeFromLine(into, count));
  switch (fake.idleRead) {
    case Idle::kEmptyAtOnce:
      return CompleteNow(0);
    case Idle::kNeverGivesBack:
      fake.givesBack = false;
      return Pend();
    case Idle::kPending:
      break;
  }
  fake.givesBack = true;
  return Pend();
}

BOOL WINAPI FakeWriteFile(HANDLE, LPCVOID, DWORD count, LPDWORD, LPOVERLAPPED) {
  fake.calls.push_back("WriteFile");
  if (!fake.writeNeverGivesBack) return CompleteNow(count);
  fake.givesBack = false;
  return Pend();
}

BOOL WINAPI FakeDeviceIoControl(HANDLE, DWORD code, LPVOID in, DWORD, LPVOID out, DWORD outSize, LPDWORD,
                                LPOVERLAPPED) {
  if (code == kGetCommStatus) {
    fake.calls.push_back("ClearCommError");
    if (fake.statusNeverGivesBack) {
      fake.givesBack = false;
      return Pend();
    }
    if (fake.statusError != 0) return Refuse(fake.statusError);
    std::memset(out, 0, outSize);
    const ULONG queued = static_cast<ULONG>(fake.line.size());
    std::memcpy(static_cast<std::uint8_t*>(out) + 2 * sizeof(ULONG), &queued, sizeof queued);
    return CompleteNow(outSize);
  }
  if (code == kGetModemStatus) {
    fake.calls.push_back("GetCommModemStatus");
    return fake.modemError != 0 ? Refuse(fake.modemError) : CompleteNow(outSize);
  }
  if (code == kSetTimeouts) {
    fake.calls.push_back("SetCommTimeouts");
    COMMTIMEOUTS timeouts;
    std::memcpy(&timeouts, in, sizeof timeouts);
    fake.readTotalConstants.push_back(timeouts.ReadTotalTimeoutConstant);
    return fake.timeoutsError != 0 ? Refuse(fake.timeoutsError) : CompleteNow(0);
  }
  return Refuse(ERROR_INVALID_FUNCTION);
}

BOOL WINAPI FakeGetOverlappedResult(HANDLE, LPOVERLAPPED, LPDWORD transferred, BOOL) {
  *transferred = fake.transferred;
  if (fake.pending) {
    SetLastError(ERROR_IO_INCOMPLETE);
    return FALSE;
  }
  if (fake.cancelled) {
    SetLastError(ERROR_OPERATION_ABORTED);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI FakeCancelIoEx(HANDLE, LPOVERLAPPED) {
  fake.calls.push_back("CancelIoEx");
  if (fake.pending && fake.givesBack) {
    fake.pending = false;
    fake.cancelled = true;
    fake.transferred = 0;
  }
  return TRUE;
}

HANDLE WINAPI FakeCreateEventW(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) { return AnyHandle(); }

HANDLE WINAPI FakeCreateWaitableTimerExW(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD flags, DWORD) {
  if (fake.refuseFineTimer && flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  fake.timerFlags = flags;
  fake.timer = AnyHandle();
  return fake.timer;
}

BOOL WINAPI FakeSetWaitableTimer(HANDLE, const LARGE_INTEGER* due, LONG, PTIMERAPCROUTINE, LPVOID, BOOL) {
  const std::int64_t microseconds = -due->QuadPart / 10;
  fake.armedMicroseconds.push_back(microseconds);
  fake.timerDue = fake.now + microseconds;
  return TRUE;
}

void RunTimer() {
  if (fake.now < fake.timerDue) fake.now = fake.timerDue;
}

// A request in flight stays so: the wait ends on the timer, or on its own
// bound, with the clock moved on by as much.
DWORD WINAPI FakeWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL, DWORD milliseconds) {
  fake.calls.push_back("WaitForMultipleObjects");
  if (count == 1 && handles[0] == fake.timer) {
    RunTimer();
    return WAIT_OBJECT_0;
  }
  if (!fake.pending) return WAIT_OBJECT_0;
  if (count == 2) {
    RunTimer();
    return WAIT_OBJECT_0 + 1;
  }
  fake.now += std::int64_t{milliseconds} * 1000;
  return WAIT_TIMEOUT;
}

VOID WINAPI FakeSleep(DWORD milliseconds) {
  fake.calls.push_back("Sleep");
  fake.now += std::int64_t{milliseconds} * 1000;
}

DWORD WINAPI FakeQueryDosDeviceW(LPCWSTR name, LPWSTR target, DWORD size) {
  fake.calls.push_back("QueryDosDeviceW");
  const bool known = ++fake.nameQueries == 1 ? fake.nameAtOpen : fake.nameNow;
  if (!known || std::wcscmp(name, L"COM7") != 0 || size < 32) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::wcscpy(target, L"\\Device\\VCP0");
  return static_cast<DWORD>(std::wcslen(target) + 2);
}

constexpr Win32SerialCalls kFakeCalls = {FakeCreateFileA,
                                         FakeGetCommState,
                                         FakeSetCommState,
                                         FakeSetCommTimeouts,
                                         FakeReadFile,
                                         FakeWriteFile,
                                         FakeDeviceIoControl,
                                         FakeGetOverlappedResult,
                                         FakeCancelIoEx,
                                         FakeCreateEventW,
                                         FakeCreateWaitableTimerExW,
                                         FakeSetWaitableTimer,
                                         FakeWaitForMultipleObjects,
                                         FakeSleep,
                                         FakeQueryDosDeviceW};

// The link's clock is the scripted system's.
class FakeClock : public FineClock {
 public:
  std::int64_t NowMicroseconds() override { return fake.now; }
  void SleepMicroseconds(int microseconds) override { fake.now += microseconds; }
};

std::vector<Win32PortDevice> NoDevices() { return {}; }

// A link up on the scripted port COM7, with a fresh script.
class Win32SerialSeam : public ::testing::Test {
 protected:
  Win32SerialSeam() {
    fake = FakeSystem{};
    link.Open("COM7");
  }
  void SetUp() override { ASSERT_TRUE(link.IsUp()) << console.transcript << console.errors; }
  // Sets the script for what follows the open, and forgets the open's calls.
  void Script(void (*script)(FakeSystem&)) {
    if (script != nullptr) script(fake);
    fake.calls.clear();
  }

  std::size_t Pass(std::int64_t answerMicroseconds = 10000) {
    const std::uint8_t poll[34] = {};
    link.Send(poll, sizeof poll);
    return link.Receive(buffer, sizeof buffer, 76, answerMicroseconds, clock);
  }

  testing::ScriptedConsole console;
  FakeClock clock;
  Win32SerialPort port{kFakeCalls, NoDevices};
  SerialLink link{port, console};
  std::uint8_t buffer[256] = {};
};

std::string Reply() {
  std::string reply(76, '\x11');
  reply[0] = '\x55';
  return reply;
}
void Queue(const std::string& bytes) { fake.line.insert(fake.line.end(), bytes.begin(), bytes.end()); }

// The pass's wait for its reply ends on the port's own high-resolution
// timer, armed for exactly the time the link gave it, to the microsecond:
// the driver's read time-out, a kernel timer of the system's 15.6 ms tick,
// is set once to a backstop of a minute and never ends a wait.
class Win32SerialSeamWait : public Win32SerialSeam, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(Win32SerialSeamWait, OnASilentLineLastsTheProgramsTimeOnItsOwnFineTimer) {
  const std::int64_t answer = GetParam();
  Script(nullptr);
  const std::int64_t began = fake.now;
  EXPECT_EQ(Pass(answer), 0u);
  EXPECT_EQ(fake.now - began, answer) << "the silent pass's receive, on the program's clock";
  EXPECT_EQ(fake.timerFlags, 2u) << "a high-resolution waitable timer";
  ASSERT_FALSE(fake.armedMicroseconds.empty());
  EXPECT_EQ(fake.armedMicroseconds.front(), answer);
  EXPECT_EQ(fake.readTotalConstants, std::vector<DWORD>{60000}) << "the driver's time-out is only a backstop";
  EXPECT_EQ(fake.Count("CancelIoEx"), 1) << "the wait's read is cancelled at the deadline";
  EXPECT_TRUE(link.IsUp());

  // The next pass sets no time-outs again, lasts as long, and makes these
  // calls (and arms the timer once).
  fake.calls.clear();
  const std::int64_t second = fake.now;
  EXPECT_EQ(Pass(answer), 0u);
  EXPECT_EQ(fake.now - second, answer);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"WriteFile", "ReadFile", "WaitForMultipleObjects", "CancelIoEx",
                                                  "WaitForMultipleObjects", "ClearCommError"}));
  EXPECT_EQ(fake.armedMicroseconds.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Win32SerialSeamWait, ::testing::Values(10000, 2500, 20300),
                         [](const auto& info) { return std::to_string(info.param) + "us"; });

// Before Windows 10 1803 there is no high-resolution timer: an ordinary one
// ends the wait, as fine as the clock rate the run's console set.
TEST_F(Win32SerialSeam, WithoutAHighResolutionTimerWaitsOnAnOrdinaryOne) {
  EXPECT_TRUE(port.WaitsOnAFineTimer());
  link.Close();
  fake.refuseFineTimer = true;
  link.Open("COM7");
  ASSERT_TRUE(link.IsUp());
  EXPECT_FALSE(port.WaitsOnAFineTimer());
  EXPECT_EQ(fake.timerFlags, 0u);
  const std::int64_t began = fake.now;
  EXPECT_EQ(Pass(), 0u);
  EXPECT_EQ(fake.now - began, 10000);
}

TEST_F(Win32SerialSeam, AReplyThatIsThereEndsTheWaitAtOnceAndIsReadWhole) {
  Script([](FakeSystem& system) { static_cast<void>(system); });
  Queue(Reply());
  const std::int64_t began = fake.now;
  ASSERT_EQ(Pass(), 76u);
  EXPECT_EQ(std::string(buffer, buffer + 76), Reply());
  EXPECT_EQ(fake.now, began);
  EXPECT_EQ(fake.Count("CancelIoEx"), 0);
}

// A wait that fails for a passing reason, or that a driver ends at once with
// nothing, sleeps out the rest of the pass's time on the timer: the receive
// makes a handful of calls, not one every few microseconds until its
// deadline.
struct EarlyEnd {
  const char* name;
  void (*script)(FakeSystem&);
  int readFiles;
};

class Win32SerialSeamEarlyEnd : public Win32SerialSeam, public ::testing::WithParamInterface<EarlyEnd> {};

TEST_P(Win32SerialSeamEarlyEnd, SleepsOutTheRestOfTheWaitInsteadOfSpinning) {
  Script(GetParam().script);
  const std::int64_t began = fake.now;
  EXPECT_EQ(Pass(), 0u);
  EXPECT_EQ(fake.now - began, 10000);
  EXPECT_EQ(fake.Count("ReadFile"), GetParam().readFiles);
  EXPECT_LE(fake.calls.size(), 12u) << ::testing::PrintToString(fake.calls);
  EXPECT_TRUE(link.IsUp());
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, Win32SerialSeamEarlyEnd,
    ::testing::Values(EarlyEnd{"RefusesTheWaitsTimeouts",
                               [](FakeSystem& system) { system.timeoutsError = ERROR_INVALID_PARAMETER; }, 0},
                      EarlyEnd{"RefusesTheRead", [](FakeSystem& system) { system.readError = ERROR_INVALID_PARAMETER; },
                               1},
                      EarlyEnd{"CompletesTheReadAtOnceWithNothing",
                               [](FakeSystem& system) { system.idleRead = Idle::kEmptyAtOnce; }, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A driver that refuses ClearCommError's request still gives a read that
// does not wait what it received: the reply is read whole.
class Win32SerialSeamUntoldQueue : public Win32SerialSeam, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(Win32SerialSeamUntoldQueue, IsDrainedWithAReadThatDoesNotWait) {
  Script([](FakeSystem& system) { system.statusError = ERROR_INVALID_PARAMETER; });
  Queue(Reply());
  const std::int64_t began = fake.now;
  ASSERT_EQ(Pass(GetParam()), 76u) << ::testing::PrintToString(fake.calls);
  EXPECT_EQ(std::string(buffer, buffer + 76), Reply());
  EXPECT_EQ(fake.now, began) << "nothing waited for";
  EXPECT_EQ(fake.Count("CancelIoEx"), 0);
  EXPECT_TRUE(link.IsUp());
}

INSTANTIATE_TEST_SUITE_P(Times, Win32SerialSeamUntoldQueue, ::testing::Values(10000, 0),
                         [](const auto& info) { return info.param == 0 ? std::string("NoTime") : "APass"; });

// A wait or a read the port answers from the bytes it holds makes no call,
// and says so rather than that a call worked.
TEST_F(Win32SerialSeam, AnAnswerFromHeldBytesIsNoCallDone) {
  Script(nullptr);
  Queue("\x55\x01");
  ASSERT_TRUE(port.AwaitBytes(10000));
  EXPECT_EQ(port.LastCallResult(), SerialPort::CallResult::Done);
  fake.calls.clear();
  EXPECT_TRUE(port.AwaitBytes(10000));
  EXPECT_EQ(port.LastCallResult(), SerialPort::CallResult::NotCalled);
  std::uint8_t byte = 0;
  EXPECT_EQ(port.Read(&byte, 1), 1);
  EXPECT_EQ(byte, 0x55);
  EXPECT_EQ(port.LastCallResult(), SerialPort::CallResult::NotCalled);
  EXPECT_TRUE(fake.calls.empty()) << ::testing::PrintToString(fake.calls);
}

// A port that answers nothing, neither ClearCommError nor
// GetCommModemStatus, is gone whatever its code; one that answers either is
// not, as Wine's ports answer no GetCommModemStatus (50).
struct Answers {
  const char* name;
  DWORD statusError, modemError;
  SerialPort::CallResult kind;
};

class Win32SerialSeamAnswers : public Win32SerialSeam, public ::testing::WithParamInterface<Answers> {};

TEST_P(Win32SerialSeamAnswers, DecideWhetherAFailedReadFindsTheDeviceGone) {
  Script(nullptr);
  fake.readError = ERROR_INVALID_PARAMETER;
  fake.statusError = GetParam().statusError;
  fake.modemError = GetParam().modemError;
  port.AwaitBytes(10000);
  EXPECT_EQ(port.LastCallResult(), GetParam().kind);
  EXPECT_EQ(port.LastError().call, "ReadFile");
  EXPECT_EQ(port.LastError().code, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

INSTANTIATE_TEST_SUITE_P(Ports, Win32SerialSeamAnswers,
                         ::testing::Values(Answers{"Both", 0, 0, SerialPort::CallResult::PassingFailure},
                                           Answers{"OnlyTheStatusAsWineDoes", 0, ERROR_NOT_SUPPORTED,
                                                   SerialPort::CallResult::PassingFailure},
                                           Answers{"OnlyTheModemStatus", ERROR_INVALID_PARAMETER, 0,
                                                   SerialPort::CallResult::PassingFailure},
                                           Answers{"Neither", ERROR_INVALID_PARAMETER, ERROR_NOT_SUPPORTED,
                                                   SerialPort::CallResult::DeviceGone}),
                         [](const auto& info) { return std::string(info.param.name); });

// A driver that completes every read with nothing and answers from what it
// held once its device is removed: after half a second of silent waits the
// port asks whether its COM name is still there. Only a name the system held
// at the open counts, since Wine's names never hold a link made for a pty.
struct Names {
  const char* name;
  bool atOpen, now;
  int downAfterPass;  // 0 for up all along
};

class Win32SerialSeamName : public Win32SerialSeam, public ::testing::WithParamInterface<Names> {};

TEST_P(Win32SerialSeamName, GoneSinceTheOpenTakesTheLinkDown) {
  fake.nameAtOpen = GetParam().atOpen;
  fake.nameQueries = 0;
  link.Close();
  link.Open("COM7");
  ASSERT_TRUE(link.IsUp());
  Script([](FakeSystem& system) { system.idleRead = Idle::kEmptyAtOnce; });
  fake.nameNow = GetParam().now;
  int pass = 0;
  while (link.IsUp() && pass < 200) {
    ++pass;
    Pass();
  }
  EXPECT_EQ(link.IsUp() ? 0 : pass, GetParam().downAfterPass);
  if (GetParam().downAfterPass == 0) return;
  EXPECT_EQ(link.LossCause().call, "QueryDosDeviceW");
  EXPECT_EQ(link.LossCause().code, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(fake.Count("ReadFile"), Win32SerialPort::kSilentWaitsBeforeNameCheck)
      << "no call on the handle once its name has gone";
}

INSTANTIATE_TEST_SUITE_P(Names, Win32SerialSeamName,
                         ::testing::Values(Names{"GoneSinceTheOpen", true, false, 52},
                                           Names{"StillThere", true, true, 0},
                                           Names{"NeverThereAsUnderWine", false, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A request the driver never gives back, not even once cancelled, holds the
// thread no longer than its bound: the port leaves it to the driver, makes
// no call on the handle again, and the link goes down on the third pass
// with the call that hung as the cause.
struct Hang {
  const char* name;
  void (*script)(FakeSystem&);
  const char* call;
  std::int64_t longestPassMicroseconds;
};

class Win32SerialSeamHang : public Win32SerialSeam, public ::testing::WithParamInterface<Hang> {};

TEST_P(Win32SerialSeamHang, IsCutOffAndTheLinkGoesDown) {
  Script(GetParam().script);
  int pass = 0;
  std::int64_t longest = 0;
  while (link.IsUp() && pass < 10) {
    ++pass;
    const std::int64_t began = fake.now;
    Pass();
    longest = std::max(longest, fake.now - began);
  }
  EXPECT_EQ(pass, 3);
  EXPECT_FALSE(link.IsUp());
  EXPECT_LE(longest, GetParam().longestPassMicroseconds);
  EXPECT_EQ(link.LossCause().call, GetParam().call);
  EXPECT_EQ(link.LossCause().code, static_cast<DWORD>(ERROR_TIMEOUT));
  // Nothing is asked of the driver after the cancel it did not answer.
  const auto cancel = std::find(fake.calls.begin(), fake.calls.end(), "CancelIoEx");
  ASSERT_NE(cancel, fake.calls.end());
  EXPECT_EQ(std::string(*(cancel - 2)), GetParam().call) << ::testing::PrintToString(fake.calls);
  for (auto call = cancel; call != fake.calls.end(); ++call) {
    EXPECT_TRUE(*call == "CancelIoEx" || *call == "WaitForMultipleObjects") << *call;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Win32SerialSeamHang,
    ::testing::Values(Hang{"Write", [](FakeSystem& system) { system.writeNeverGivesBack = true; }, "WriteFile", 200000},
                      Hang{"Wait", [](FakeSystem& system) { system.idleRead = Idle::kNeverGivesBack; }, "ReadFile",
                           110000},
                      Hang{"QueueQuery",
                           [](FakeSystem& system) {
                             system.line.push_back(0x55);
                             system.statusNeverGivesBack = true;
                           },
                           "ClearCommError", 200000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stickbridge
