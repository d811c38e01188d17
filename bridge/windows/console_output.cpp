#include "bridge/windows/console_output.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/windows/unique_handle.h"
#include "bridge/line_queue.h"
#include "bridge/windows/console_text.h"

namespace stickbridge {

namespace {

// How long the end of the program gives the queue to go out, as on Linux.
constexpr DWORD kExitDrainMilliseconds = 1000;
// How long a writer whose blocked write was cancelled gets to end.
constexpr DWORD kCancelledWriteMilliseconds = 100;
// The most text the writer takes from the queue for one write.
constexpr std::size_t kWriterPiece = 4096;
// Runs of one stream's text in the queue: enough for a cause between any
// few lines; past it a line is dropped as for want of room.
constexpr std::size_t kRuns = 64;

// Where one stream's text goes: a console as UTF-16, a file or a pipe as
// its stdio would write it.
struct Target {
  HANDLE handle = INVALID_HANDLE_VALUE;
  bool isConsole = false;
  bool lineEndsAsCrLf = false;
  bool broken = false;
};

struct Run {
  Win32ConsoleOutput::Stream stream;
  std::size_t bytes;
};

std::size_t Index(Win32ConsoleOutput::Stream stream) { return stream == Win32ConsoleOutput::Stream::kOutput ? 0 : 1; }

}  // namespace

// What the program's thread and the writer share. The writer holds it too,
// so a writer left in a blocked write at the end never outlives it.
struct Win32ConsoleOutput::Shared {
  explicit Shared(const Win32ConsoleCalls& systemCalls)
      : calls(systemCalls), idle(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

  // Add, Idle and TakePiece under the lock; Write on the writer thread,
  // without it.
  bool Add(Stream stream, const char* text, std::size_t length);
  bool Idle() const { return queue.Empty() && !writing; }
  std::size_t TakePiece(char (&piece)[kWriterPiece], Stream& stream);
  void Write(Stream stream, const char* text, std::size_t length);

  const Win32ConsoleCalls calls;
  Target targets[2];
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE queued = CONDITION_VARIABLE_INIT;
  // Set while nothing is queued or being written.
  const UniqueHandle idle;
  LineQueue queue;
  Run runs[kRuns] = {};
  std::size_t firstRun = 0;
  std::size_t runCount = 0;
  bool writing = false;
  bool stopping = false;
};

namespace {

class LockScope {
 public:
  explicit LockScope(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
  ~LockScope() { ReleaseSRWLockExclusive(&lock_); }
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;

 private:
  SRWLOCK& lock_;
};

}  // namespace

bool Win32ConsoleOutput::Shared::Add(Stream stream, const char* text, std::size_t length) {
  Run* last = runCount > 0 ? &runs[(firstRun + runCount - 1) % kRuns] : nullptr;
  const bool joinsLast = last != nullptr && last->stream == stream;
  if (!joinsLast && runCount == kRuns) {
    queue.CountDropped();
    return false;
  }
  const bool wasIdle = Idle();
  if (!queue.Add(text, length)) return false;
  if (joinsLast) {
    last->bytes += length;
  } else {
    runs[(firstRun + runCount++) % kRuns] = {stream, length};
  }
  // Else it is reset already, and the writer awake.
  if (wasIdle) {
    ResetEvent(idle.Get());
    WakeConditionVariable(&queued);
  }
  return true;
}

// Takes the next piece of one stream's text, ending on a whole character.
std::size_t Win32ConsoleOutput::Shared::TakePiece(char (&piece)[kWriterPiece], Stream& stream) {
  Run& run = runs[firstRun];
  stream = run.stream;
  std::size_t length = run.bytes < kWriterPiece ? run.bytes : kWriterPiece;
  if (length < run.bytes) {
    const char* text = queue.Front();
    while (length > 1 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(piece, queue.Front(), length);
  queue.Consume(length);
  run.bytes -= length;
  if (run.bytes == 0) {
    firstRun = (firstRun + 1) % kRuns;
    --runCount;
  }
  return length;
}

// On the writer thread, without the lock: the one place that waits.
void Win32ConsoleOutput::Shared::Write(Stream stream, const char* text, std::size_t length) {
  Target& target = targets[Index(stream)];
  if (target.broken) return;
  std::size_t done = target.isConsole ? WriteUtf8ToConsole(calls, target.handle, text, length) : 0;
  if (done < length && !WriteBytes(calls, target.handle, text + done, length - done, target.lineEndsAsCrLf)) {
    target.broken = true;
  }
}

namespace {

DWORD WINAPI WriteQueuedText(LPVOID parameter) {
  const std::unique_ptr<std::shared_ptr<Win32ConsoleOutput::Shared>> owner(
      static_cast<std::shared_ptr<Win32ConsoleOutput::Shared>*>(parameter));
  Win32ConsoleOutput::Shared& shared = **owner;
  char piece[kWriterPiece];
  AcquireSRWLockExclusive(&shared.lock);
  for (;;) {
    while (shared.queue.Empty() && !shared.stopping) {
      SleepConditionVariableSRW(&shared.queued, &shared.lock, INFINITE, 0);
    }
    if (shared.queue.Empty()) break;
    Win32ConsoleOutput::Stream stream;
    const std::size_t length = shared.TakePiece(piece, stream);
    shared.writing = true;
    ReleaseSRWLockExclusive(&shared.lock);
    shared.Write(stream, piece, length);
    AcquireSRWLockExclusive(&shared.lock);
    shared.writing = false;
    if (shared.queue.Empty()) SetEvent(shared.idle.Get());
  }
  ReleaseSRWLockExclusive(&shared.lock);
  return 0;
}

Target TargetOf(const Win32ConsoleCalls& calls, DWORD standardHandle, std::FILE* stream) {
  Target target;
  target.handle = calls.getStdHandle(standardHandle);
  DWORD mode = 0;
  target.broken = target.handle == nullptr || target.handle == INVALID_HANDLE_VALUE;
  target.isConsole = !target.broken && calls.getConsoleMode(target.handle, &mode);
  target.lineEndsAsCrLf = WritesLineEndsAsCrLf(stream);
  return target;
}

}  // namespace

Win32ConsoleOutput::Win32ConsoleOutput(const Win32ConsoleCalls& calls) : shared_(std::make_shared<Shared>(calls)) {}

Win32ConsoleOutput::~Win32ConsoleOutput() { Finish(); }

// At the first text queued: where each stream goes, then the writer.
bool Win32ConsoleOutput::Start() {
  if (started_) return thread_ != nullptr;
  started_ = true;
  // What stdio still holds goes before anything queued.
  std::fflush(stdout);
  std::fflush(stderr);
  shared_->targets[0] = TargetOf(shared_->calls, STD_OUTPUT_HANDLE, stdout);
  shared_->targets[1] = TargetOf(shared_->calls, STD_ERROR_HANDLE, stderr);
  auto* writerShare = new std::shared_ptr<Shared>(shared_);
  thread_ = CreateThread(nullptr, 0, WriteQueuedText, writerShare, 0, nullptr);
  if (thread_ == nullptr) delete writerShare;
  return thread_ != nullptr;
}

void Win32ConsoleOutput::Write(Stream stream, const char* text, std::size_t length) {
  if (!Start()) {
    // No thread to be had: the text goes as it did before the run.
    const bool output = stream == Stream::kOutput;
    WriteUtf8(shared_->calls, output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE, output ? stdout : stderr, text, length);
    return;
  }
  const LockScope lock(shared_->lock);
  shared_->Add(stream, text, length);
}

bool Win32ConsoleOutput::TryWrite(Stream stream, const char* text, std::size_t length) {
  if (!Start()) {
    Write(stream, text, length);
    return true;
  }
  const LockScope lock(shared_->lock);
  if (shared_->queue.Size() + length > LineQueue::kCapacity / 2) return false;
  return shared_->Add(stream, text, length);
}

bool Win32ConsoleOutput::AwaitWritten(DWORD milliseconds) {
  if (thread_ == nullptr) return true;
  {
    const LockScope lock(shared_->lock);
    if (shared_->Idle()) return true;
  }
  const HANDLE idle = shared_->idle.Get();
  return shared_->calls.waitForMultipleObjects(1, &idle, FALSE, milliseconds) == WAIT_OBJECT_0;
}

std::uint64_t Win32ConsoleOutput::DroppedLines() const {
  const LockScope lock(shared_->lock);
  return shared_->queue.DroppedLines();
}

void Win32ConsoleOutput::Finish() {
  if (finished_) return;
  if (thread_ == nullptr) {
    finished_ = true;
    return;
  }
  const bool drained = AwaitWritten(kExitDrainMilliseconds);
  const std::string notice = LostLinesNotice(DroppedLines());
  // Behind a blocked write the notice could not go out either.
  if (drained && !notice.empty()) {
    Write(Stream::kError, notice.data(), notice.size());
    AwaitWritten(kExitDrainMilliseconds);
  }
  finished_ = true;
  bool blocked = false;
  {
    const LockScope lock(shared_->lock);
    shared_->stopping = true;
    blocked = !shared_->Idle();
    shared_->queue.Clear();
    shared_->runCount = 0;
    WakeConditionVariable(&shared_->queued);
  }
  if (blocked) CancelSynchronousIo(thread_);
  shared_->calls.waitForMultipleObjects(1, &thread_, FALSE, blocked ? kCancelledWriteMilliseconds : INFINITE);
  CloseHandle(thread_);
  thread_ = nullptr;
}

}  // namespace stickbridge
