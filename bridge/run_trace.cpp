#include "bridge/run_trace.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

namespace stickbridge {

namespace {

// How often the writer wakes to write what the cycle has handed over: a
// ring of a thousand passes lasts ten seconds, so the file may lag far
// behind before a pass goes untraced.
constexpr std::chrono::milliseconds kWriteInterval{50};

// The writer's batch of lines, written to the file in one call.
constexpr std::size_t kBatchCapacity = std::size_t{64} << 10;

constexpr std::size_t kHeaderLength = sizeof kTraceHeader - 1;

// Appends to a line of fixed room; what does not fit is cut off, which a
// record's largest line never is.
class LineText {
 public:
  explicit LineText(char (&line)[kPassLineCapacity]) : line_(line) {}

  void Text(const char* text) {
    for (; *text != '\0'; ++text) Put(*text);
  }
  void Number(std::int64_t number) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%" PRId64, number);
    Text(digits);
  }
  void Hex(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < count; ++i) {
      Put(kDigits[bytes[i] >> 4]);
      Put(kDigits[bytes[i] & 0xF]);
    }
  }
  std::size_t Length() const { return length_; }

 private:
  void Put(char c) {
    if (length_ < kPassLineCapacity - 1) line_[length_++] = c;
  }

  char (&line_)[kPassLineCapacity];
  std::size_t length_ = 0;
};

void AppendRead(LineText& text, const char* name, const TracedRead& read) {
  text.Text(name);
  text.Text("=+");
  text.Number(read.at);
  text.Text(":");
  text.Hex(read.bytes, read.count);
}

void AppendDecisions(LineText& text, unsigned decisions) {
  static constexpr std::pair<unsigned, const char*> kWords[] = {
      {PassRecord::kLateFed, "late"}, {PassRecord::kOutOfStep, "out-of-step"}, {PassRecord::kQuietWait, "quiet-wait"},
      {PassRecord::kFed, "fed"},      {PassRecord::kSilent, "silent"},         {PassRecord::kLost, "lost"}};
  const char* separator = " did=";
  for (const auto& [flag, word] : kWords) {
    if ((decisions & flag) == 0) continue;
    text.Text(separator);
    text.Text(word);
    separator = ",";
  }
}

void AppendValues(LineText& text, const char* name, const FedValues& values) {
  text.Text(name);
  for (const std::int32_t axis : {values.x, values.y, values.z, values.rx}) {
    text.Number(axis);
    text.Text(",");
  }
  text.Number(values.button ? 1 : 0);
}

}  // namespace

std::size_t FormatPassLine(const PassRecord& record, std::int64_t origin, char (&line)[kPassLineCapacity]) {
  LineText text(line);
  text.Text("pass=");
  text.Number(static_cast<std::int64_t>(record.pass));
  text.Text(" t=");
  text.Number(record.began - origin);
  if (record.lateRead) AppendRead(text, " late", record.late);
  if ((record.decisions & PassRecord::kQuietWait) != 0) {
    text.Text(" quiet=");
    text.Number(record.quietWait);
  }
  text.Text(" sent=+");
  text.Number(record.polledAt);
  text.Text(":");
  text.Hex(record.sent, record.sentCount);
  AppendRead(text, " got", record.got);
  AppendDecisions(text, record.decisions);
  if ((record.decisions & PassRecord::kLateFed) != 0) AppendValues(text, " late-values=", record.lateValues);
  if ((record.decisions & PassRecord::kFed) != 0) AppendValues(text, " values=", record.values);
  line[text.Length()] = '\n';
  return text.Length() + 1;
}

// --- The trace and its writer ---

RunTrace::RunTrace(std::unique_ptr<TraceFile> file, std::size_t fileLimit)
    : file_(std::move(file)),
      fileLimit_(fileLimit),
      ring_(new PassRecord[kRingPasses]),
      batch_(new char[kBatchCapacity]) {
  WriteLine(kTraceHeader, kHeaderLength);
  try {
    writer_ = std::thread([this] { WriteUntilFinished(); });
  } catch (const std::system_error& error) {
    // Without a thread the records wait for Finish, and those the ring
    // cannot hold are counted as untraced.
    failure_ = {"start", "the trace's writer", error.code().value(), error.what()};
  }
}

RunTrace::~RunTrace() { Finish(); }

// A single producer, the cycle, and a single consumer, the writer: a slot
// is filled before the count that hands it over is raised, and is taken
// again only once the writer has counted it written.
void RunTrace::Take(const PassRecord& record) {
  const std::uint64_t taken = taken_.load(std::memory_order_relaxed);
  if (taken - written_.load(std::memory_order_acquire) >= kRingPasses) {
    untraced_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ring_[taken % kRingPasses] = record;
  taken_.store(taken + 1, std::memory_order_release);
}

const SystemError& RunTrace::Finish() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  wake_.notify_one();
  if (writer_.joinable()) writer_.join();
  WriteWaitingRecords();
  return failure_;
}

void RunTrace::WriteUntilFinished() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!finishing_) {
    wake_.wait_for(lock, kWriteInterval, [this] { return finishing_; });
    lock.unlock();
    WriteWaitingRecords();
    lock.lock();
  }
}

// The passes that found the ring full came after those it held, so the
// line that counts them follows those.
void RunTrace::WriteWaitingRecords() {
  const std::uint64_t taken = taken_.load(std::memory_order_acquire);
  char line[kPassLineCapacity];
  for (std::uint64_t next = written_.load(std::memory_order_relaxed); next < taken; ++next) {
    const PassRecord& record = ring_[next % kRingPasses];
    if (next == 0) origin_ = record.began;
    WriteLine(line, FormatPassLine(record, origin_, line));
    written_.store(next + 1, std::memory_order_release);
  }
  const std::uint64_t untraced = untraced_.exchange(0, std::memory_order_relaxed);
  if (untraced > 0) {
    const int length =
        std::snprintf(line, sizeof line, "# %" PRIu64 " passes not traced: the trace fell behind\n", untraced);
    WriteLine(line, static_cast<std::size_t>(length));
  }
  Flush();
}

// A line that would take the file past its limit begins it anew, with the
// header on top; a file already failed takes nothing more.
void RunTrace::WriteLine(const char* text, std::size_t length) {
  if (failed_) return;
  if (fileLength_ + batchLength_ + length > fileLimit_ && fileLength_ + batchLength_ > kHeaderLength) {
    Flush();
    if (failed_) return;
    if (!file_->StartAnew()) {
      failed_ = true;
      failure_ = file_->LastError();
      return;
    }
    fileLength_ = 0;
    WriteLine(kTraceHeader, kHeaderLength);
  }
  if (batchLength_ + length > kBatchCapacity) Flush();
  std::memcpy(batch_.get() + batchLength_, text, length);
  batchLength_ += length;
}

void RunTrace::Flush() {
  if (failed_ || batchLength_ == 0) return;
  if (!file_->Write(batch_.get(), batchLength_)) {
    failed_ = true;
    failure_ = file_->LastError();
  }
  fileLength_ += batchLength_;
  batchLength_ = 0;
}

// --- The cycle's side ---

void PassTrace::Began(std::int64_t at) {
  if (trace_ == nullptr) return;
  record_ = PassRecord{};
  record_.pass = ++passes_;
  record_.began = at;
  quietBegan_ = -1;
}

void PassTrace::Note(TracedRead& read, std::int64_t from, const std::uint8_t* bytes, std::size_t count) {
  read.at = clock_.NowMicroseconds() - from;
  read.count = std::min(count, sizeof read.bytes);
  std::memcpy(read.bytes, bytes, read.count);
}

void PassTrace::ReadLate(const std::uint8_t* bytes, std::size_t count, bool fed, const FedValues& values) {
  if (trace_ == nullptr) return;
  record_.lateRead = true;
  Note(record_.late, lastPollAt_ >= 0 ? lastPollAt_ : record_.began, bytes, count);
  if (count > 0) record_.decisions |= fed ? PassRecord::kLateFed : PassRecord::kOutOfStep;
  record_.lateValues = values;
}

void PassTrace::QuietWaitBegins() {
  if (trace_ == nullptr) return;
  quietBegan_ = clock_.NowMicroseconds();
  record_.decisions |= PassRecord::kQuietWait;
}

void PassTrace::Polled(const std::uint8_t* bytes, std::size_t count) {
  if (trace_ == nullptr) return;
  const std::int64_t now = clock_.NowMicroseconds();
  if (quietBegan_ >= 0) record_.quietWait = now - quietBegan_;
  record_.polledAt = now - record_.began;
  lastPollAt_ = now;
  record_.sentCount = std::min(count, sizeof record_.sent);
  std::memcpy(record_.sent, bytes, record_.sentCount);
}

void PassTrace::Got(const std::uint8_t* bytes, std::size_t count, bool fed, const FedValues& values) {
  if (trace_ == nullptr) return;
  Note(record_.got, lastPollAt_, bytes, count);
  record_.decisions |= count == 0 ? PassRecord::kSilent : fed ? PassRecord::kFed : PassRecord::kOutOfStep;
  record_.values = values;
}

void PassTrace::Ended(bool lost) {
  if (trace_ == nullptr) return;
  if (lost) record_.decisions |= PassRecord::kLost;
  trace_->Take(record_);
}

}  // namespace stickbridge
