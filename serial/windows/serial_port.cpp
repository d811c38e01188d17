#include "serial/windows/serial_port.h"

#include <winioctl.h>

#include <cstring>

#include "base/windows/win32_error.h"
#include "serial/windows/port_list.h"

namespace stickbridge {

namespace {

// The serial driver's requests and records, as Windows' serial driver
// interface defines them; its header is a driver kit's, not an
// application's.
constexpr DWORD kGetModemStatus = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 26, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kGetCommStatus = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 27, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD kSetTimeouts = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 7, METHOD_BUFFERED, FILE_ANY_ACCESS);
struct SerialStatus {
  ULONG errors;
  ULONG holdReasons;
  ULONG amountInInQueue;
  ULONG amountInOutQueue;
  BOOLEAN eofReceived;
  BOOLEAN waitForImmediate;
};
struct SerialTimeouts {
  ULONG readIntervalTimeout;
  ULONG readTotalTimeoutMultiplier;
  ULONG readTotalTimeoutConstant;
  ULONG writeTotalTimeoutMultiplier;
  ULONG writeTotalTimeoutConstant;
};
// ERROR_NO_SUCH_DEVICE, which not every SDK's headers name.
constexpr DWORD kNoSuchDevice = 433;

// A read returns at once with what is queued, as Receive expects. A write
// gives up after a few passes' time, so a controller that stops reading
// cannot hold the poll cycle, ESC included, for ever.
constexpr COMMTIMEOUTS kPassTimeouts = {MAXDWORD, 0, 0, 0, Win32SerialPort::kWriteTimeoutMilliseconds};
// From the first wait on: a read returns at once with what is queued, and
// with nothing queued waits for the first byte. The port's own timer ends
// the wait at the program's deadline and cancels the read; the constant is
// only a backstop, far beyond any wait of the program's.
constexpr DWORD kWaitBackstopMilliseconds = 60000;
constexpr SerialTimeouts kWaitTimeouts = {MAXDWORD, MAXDWORD, kWaitBackstopMilliseconds, 0,
                                          Win32SerialPort::kWriteTimeoutMilliseconds};
// A write is the driver's to end after its time-out; the port cancels one
// still pending well after that. A query of the port's state is given back
// at once by a sound driver.
constexpr DWORD kWriteBoundMilliseconds = 2 * Win32SerialPort::kWriteTimeoutMilliseconds;
constexpr DWORD kQueryBoundMilliseconds = 100;

}  // namespace

DCB BridgeLineSettings(const DCB& found) {
  DCB line = found;
  line.BaudRate = CBR_115200;
  line.ByteSize = 8;
  line.Parity = NOPARITY;
  line.StopBits = ONESTOPBIT;
  // Whatever an earlier program left set must not touch the reply's bytes:
  // XON/XOFF would swallow 0x11 and 0x13, null stripping would drop 0x00 and
  // an error character would replace a byte.
  line.fBinary = TRUE;
  line.fOutX = FALSE;
  line.fInX = FALSE;
  line.fParity = FALSE;
  line.fNull = FALSE;
  line.fErrorChar = FALSE;
  // Nor may it hold the frames back: the controller drives neither CTS nor
  // DSR. DTR and RTS are raised, as a terminal does, since many USB
  // controllers send nothing until the host has raised DTR.
  line.fOutxCtsFlow = FALSE;
  line.fOutxDsrFlow = FALSE;
  line.fDsrSensitivity = FALSE;
  line.fRtsControl = RTS_CONTROL_ENABLE;
  line.fDtrControl = DTR_CONTROL_ENABLE;
  // With abort-on-error left on by an earlier program, one line error
  // (noise, a framing error at plug-in) makes every later read and write
  // fail with ERROR_OPERATION_ABORTED until ClearCommError.
  line.fAbortOnError = FALSE;
  // Flow control is off, but Windows' serial drivers check these all the
  // same: SetCommState fails when XonChar equals XoffChar, and when a limit
  // exceeds the input queue, which is 4096 bytes or more.
  line.XonChar = 0x11;
  line.XoffChar = 0x13;
  line.XonLim = 256;
  line.XoffLim = 256;
  return line;
}

std::string Win32DevicePath(const char* portName) { return std::string("\\\\.\\") + portName; }

Win32SerialCalls Win32SerialPort::WithOpen(OpenFunction open) {
  Win32SerialCalls calls = Win32SerialCalls::System();
  calls.createFileA = open;
  return calls;
}

SerialPort::OpenResult Win32SerialPort::OpenExclusive(const char* portName) {
  ClosePort();
  devicePath_ = Win32DevicePath(portName);
  portHandle_.Reset(calls_.createFileA(devicePath_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
  if (!portHandle_.IsOpen()) {
    const DWORD error = GetLastError();
    SystemError cause = Win32Error("CreateFileA", devicePath_, error);
    if (error == ERROR_FILE_NOT_FOUND) cause.remedy = "stickbridge --list-ports lists the COM ports there are";
    if (error == ERROR_ACCESS_DENIED) cause.remedy = "another program has the port open";
    failure_.Keep(std::move(cause));
    return error == ERROR_FILE_NOT_FOUND ? OpenResult::NotFound : OpenResult::Failed;
  }
  if (!request_.Prepare()) {
    failure_.Note("CreateWaitableTimerExW", GetLastError());
    portHandle_.Reset();
    return OpenResult::Failed;
  }
  NoteName(portName);
  NoticeSlowAdapter(portName);
  return OpenResult::Opened;
}

// Said once, at the first open: a reopen after an unplug finds the same
// adapter with the same setting.
void Win32SerialPort::NoticeSlowAdapter(const char* portName) {
  openNotice_.clear();
  if (adapterChecked_) return;
  adapterChecked_ = true;
  openNotice_ = FtdiLatencyNotice(portName, listDevices_());
}

// Port names are COMn, plain ASCII.
void Win32SerialPort::NoteName(const char* portName) {
  dosName_.assign(portName, portName + std::strlen(portName));
  wchar_t target[MAX_PATH];
  namedAtOpen_ =
      calls_.queryDosDeviceW(dosName_.c_str(), target, MAX_PATH) != 0 || GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

// Some drivers go on completing reads with nothing, and answering from what
// they held, once their device is removed; the system's names of devices
// lose its COM name all the same. Only a name they held at the open counts.
bool Win32SerialPort::NameGone() {
  if (!namedAtOpen_) return false;
  wchar_t target[MAX_PATH];
  return calls_.queryDosDeviceW(dosName_.c_str(), target, MAX_PATH) == 0 && GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool Win32SerialPort::Fail(const char* call) {
  failure_.Note(call, GetLastError());
  return false;
}

const SystemError& Win32SerialPort::LastError() const {
  return failure_.Cause(
      [this](const char* call, long code) { return Win32Error(call, devicePath_, static_cast<DWORD>(code)); });
}

bool Win32SerialPort::ReadSettings() {
  settings_ = DCB{};
  settings_.DCBlength = sizeof settings_;
  return calls_.getCommState(portHandle_.Get(), &settings_) != FALSE || Fail("GetCommState");
}

bool Win32SerialPort::ApplyLineSettings() {
  DCB line = BridgeLineSettings(settings_);
  if (!calls_.setCommState(portHandle_.Get(), &line)) return Fail("SetCommState");
  COMMTIMEOUTS timeouts = kPassTimeouts;
  return calls_.setCommTimeouts(portHandle_.Get(), &timeouts) != FALSE || Fail("SetCommTimeouts");
}

// The codes Windows' USB serial drivers give once their device is removed
// (usbser.sys 22, others 1167, and the removed device's own 1617, 433, 55
// and 1117), and the one Wine gives once the pty behind a COM port has hung
// up (21): gone, even from a driver that still answers from what it held.
// Any other code counts as gone only when the port answers nothing either
// (2, 6, 31 and 995 are what several drivers give then): a time-out, a full
// line, a refused setting are passing.
SerialPort::CallResult KindOfFailure(DWORD error, bool portAnswers) {
  if (!portAnswers) return SerialPort::CallResult::DeviceGone;
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_NOT_READY:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case kNoSuchDevice:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_IO_DEVICE:
      return SerialPort::CallResult::DeviceGone;
    default:
      return SerialPort::CallResult::PassingFailure;
  }
}

// A request that ran out of time worked: that is how a wait ends.
bool Win32SerialPort::Note(const char* call, const OverlappedRequest::Result& result) {
  switch (result.outcome) {
    case OverlappedRequest::Outcome::Completed:
    case OverlappedRequest::Outcome::RanOut:
      lastCall_ = CallResult::Done;
      return true;
    case OverlappedRequest::Outcome::Abandoned:
      NoteGone(call, result.error);
      return false;
    case OverlappedRequest::Outcome::Failed:
      break;
  }
  failure_.Note(call, static_cast<long>(result.error));
  // First clear what a line error left, which would fail the next call as
  // well; then ask the port whether it is still there.
  const bool answers = PortAnswers();
  lastCall_ = gone_ ? CallResult::DeviceGone : KindOfFailure(result.error, answers);
  return false;
}

// Once the device counts as gone, a call reports so without touching the
// handle.
bool Win32SerialPort::ReportGone() {
  if (gone_) lastCall_ = CallResult::DeviceGone;
  return gone_;
}

void Win32SerialPort::NoteGone(const char* call, DWORD code) {
  gone_ = true;
  failure_.Note(call, static_cast<long>(code));
  lastCall_ = CallResult::DeviceGone;
}

// Either answer will do: Wine answers no GetCommModemStatus on a pty, and
// some virtual ports answer no ClearCommError.
bool Win32SerialPort::PortAnswers() {
  if (QueryStatus().outcome == OverlappedRequest::Outcome::Completed) return true;
  if (gone_) return false;
  return Control(kGetModemStatus, nullptr, 0, sizeof(ULONG)).outcome == OverlappedRequest::Outcome::Completed;
}

// A serial driver's request made through the port's one overlapped
// request; its answer is in the request's bytes.
OverlappedRequest::Result Win32SerialPort::Control(DWORD code, const void* in, DWORD inSize, DWORD outSize) {
  const BOOL started = calls_.deviceIoControl(portHandle_.Get(), code, const_cast<void*>(in), inSize, request_.Bytes(),
                                              outSize, nullptr, request_.Overlapped());
  const OverlappedRequest::Result result = request_.FinishWithin(portHandle_.Get(), started, kQueryBoundMilliseconds);
  if (result.outcome == OverlappedRequest::Outcome::Abandoned) gone_ = true;
  // Unlike a wait's, a query's time is no answer.
  if (result.outcome == OverlappedRequest::Outcome::RanOut)
    return {OverlappedRequest::Outcome::Failed, 0, ERROR_TIMEOUT};
  return result;
}

// ClearCommError's own request: the driver clears the line's errors as it
// tells them, which is all the port wants of them, and tells the count of
// bytes queued.
OverlappedRequest::Result Win32SerialPort::QueryStatus() {
  const OverlappedRequest::Result result = Control(kGetCommStatus, nullptr, 0, sizeof(SerialStatus));
  if (result.outcome == OverlappedRequest::Outcome::Completed) {
    SerialStatus status;
    std::memcpy(&status, request_.Bytes(), sizeof status);
    queuedBytes_ = status.amountInInQueue;
  }
  return result;
}

// A write that timed out may report success or failure; either way the count
// it reports is what went out.
std::size_t Win32SerialPort::Write(const std::uint8_t* bytes, std::size_t count) {
  if (ReportGone()) return 0;
  if (count > OverlappedRequest::kCapacity) count = OverlappedRequest::kCapacity;
  std::memcpy(request_.Bytes(), bytes, count);
  const BOOL started =
      calls_.writeFile(portHandle_.Get(), request_.Bytes(), static_cast<DWORD>(count), nullptr, request_.Overlapped());
  const OverlappedRequest::Result result = request_.FinishWithin(portHandle_.Get(), started, kWriteBoundMilliseconds);
  Note("WriteFile", result);
  return result.transferred < count ? result.transferred : count;
}

// Only clears; how the write went stays the last call's result.
void Win32SerialPort::ClearError() {
  if (!gone_) QueryStatus();
}

// A byte the wait took off the line counts as queued until it is read. A
// port that does not tell its queue is drained with a read that does not
// wait, so that what it received is read all the same.
std::size_t Win32SerialPort::QueuedCount() {
  if (ReportGone()) return 0;
  if (Note("ClearCommError", QueryStatus())) return queuedBytes_ + heldCount_;
  if (lastCall_ != CallResult::PassingFailure) return 0;
  DrainIntoHeld();
  return heldCount_;
}

// A read of what is there, which a wait does not hold up: with nothing
// there it is cancelled at once.
OverlappedRequest::Result Win32SerialPort::ReadNow(std::size_t count) {
  if (count > OverlappedRequest::kCapacity) count = OverlappedRequest::kCapacity;
  const BOOL started =
      calls_.readFile(portHandle_.Get(), request_.Bytes(), static_cast<DWORD>(count), nullptr, request_.Overlapped());
  return request_.FinishWithin(portHandle_.Get(), started, 0);
}

void Win32SerialPort::DrainIntoHeld() {
  std::memmove(held_, held_ + heldStart_, heldCount_);
  heldStart_ = 0;
  const std::size_t room = sizeof held_ - heldCount_;
  if (room == 0) {
    lastCall_ = CallResult::NotCalled;
    return;
  }
  const OverlappedRequest::Result result = ReadNow(room);
  if (!Note("ReadFile", result)) return;
  std::memcpy(held_ + heldCount_, request_.Bytes(), result.transferred);
  heldCount_ += result.transferred;
}

std::size_t Win32SerialPort::TakeHeld(std::uint8_t* buffer, std::size_t count) {
  const std::size_t taken = count < heldCount_ ? count : heldCount_;
  std::memcpy(buffer, held_ + heldStart_, taken);
  heldStart_ += taken;
  heldCount_ -= taken;
  if (heldCount_ == 0) heldStart_ = 0;
  return taken;
}

// Held bytes are served first; a read they answer whole makes no call.
long Win32SerialPort::Read(std::uint8_t* buffer, std::size_t count) {
  if (count == 0) return 0;
  const std::size_t taken = TakeHeld(buffer, count);
  if (taken == count) {
    lastCall_ = CallResult::NotCalled;
    return static_cast<long>(taken);
  }
  if (ReportGone()) return taken > 0 ? static_cast<long>(taken) : -1;
  const OverlappedRequest::Result result = ReadNow(count - taken);
  if (!Note("ReadFile", result)) return taken > 0 ? static_cast<long>(taken) : -1;
  std::memcpy(buffer + taken, request_.Bytes(), result.transferred);
  return static_cast<long>(taken + result.transferred);
}

// Set once, at the first wait: a driver that refuses them is asked again at
// the next.
bool Win32SerialPort::SetWaitTimeouts() {
  if (waitTimeoutsSet_) return true;
  const SerialTimeouts timeouts = kWaitTimeouts;
  waitTimeoutsSet_ = Note("SetCommTimeouts", Control(kSetTimeouts, &timeouts, sizeof timeouts, 0));
  return waitTimeoutsSet_;
}

// A read of one byte that the port's timer ends at the deadline: it returns
// as soon as a byte is queued, and its byte is held for the next Read, so
// that the caller still reads only what it was told is queued. A wait that
// ends early with nothing (a driver that completes reads at once after its
// device went, or refuses the wait) sleeps out the rest of its time, so
// that the caller never spins on it.
bool Win32SerialPort::AwaitBytes(int timeoutMicroseconds) {
  if (ReportGone()) return false;
  if (heldCount_ > 0) {
    lastCall_ = CallResult::NotCalled;
    return true;
  }
  if (timeoutMicroseconds <= 0) return QueuedCount() > 0;
  request_.ArmDeadline(timeoutMicroseconds);
  if (!SetWaitTimeouts()) {
    if (lastCall_ == CallResult::PassingFailure) request_.SleepOutDeadline();
    return false;
  }
  const BOOL started = calls_.readFile(portHandle_.Get(), request_.Bytes(), 1, nullptr, request_.Overlapped());
  const OverlappedRequest::Result result = request_.Finish(portHandle_.Get(), started);
  const bool worked = Note("ReadFile", result);
  if (worked && result.transferred > 0) {
    held_[0] = request_.Bytes()[0];
    heldStart_ = 0;
    heldCount_ = 1;
    silentWaits_ = 0;
    return true;
  }
  if (lastCall_ == CallResult::DeviceGone) return false;
  if (result.outcome != OverlappedRequest::Outcome::RanOut) request_.SleepOutDeadline();
  if (worked) NoteSilentWait();
  return false;
}

void Win32SerialPort::NoteSilentWait() {
  if (++silentWaits_ < kSilentWaitsBeforeNameCheck) return;
  silentWaits_ = 0;
  if (NameGone()) NoteGone("QueryDosDeviceW", ERROR_FILE_NOT_FOUND);
}

void Win32SerialPort::ClosePort() {
  heldStart_ = heldCount_ = 0;
  waitTimeoutsSet_ = false;
  silentWaits_ = 0;
  gone_ = false;
  portHandle_.Reset();
  request_.Release();
}

}  // namespace stickbridge
