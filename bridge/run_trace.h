#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/fine_clock.h"
#include "bridge/controller_frames.h"
#include "bridge/trace_file.h"
#include "feeder/joystick_feeder.h"

namespace stickbridge {

// The bytes one read of a pass took, and when, in microseconds from the
// poll they answer.
struct TracedRead {
  std::int64_t at = 0;
  std::size_t count = 0;
  std::uint8_t bytes[kReceiveCapacity] = {};
};

// What one pass of the poll cycle did, for a field report: its reads, its
// poll and what it made of them. Plain data, copied whole into the trace.
struct PassRecord {
  // What a pass decided, as flags: more than one may come in a pass.
  enum Decision : unsigned {
    kLateFed = 1u << 0,    // what came after the last pass was its reply, fed now
    kOutOfStep = 1u << 1,  // a read took bytes that were not one whole reply
    kQuietWait = 1u << 2,  // the line was let go quiet before the poll
    kFed = 1u << 3,        // the poll's own reply was fed
    kSilent = 1u << 4,     // nothing came for the poll
    kLost = 1u << 5,       // the pass found the port lost
  };

  std::uint64_t pass = 0;      // 1 for the run's first
  std::int64_t began = 0;      // on the run's clock
  bool lateRead = false;       // whether the pass read before its poll
  TracedRead late;             // from the last pass's poll
  std::int64_t quietWait = 0;  // how long the wait for a quiet line took
  std::int64_t polledAt = 0;   // from the pass's start
  std::size_t sentCount = 0;
  std::uint8_t sent[std::tuple_size<RequestFrame>::value] = {};
  TracedRead got;  // the poll's own reply, from the poll
  unsigned decisions = 0;
  // What the joystick was fed from the late read and from the poll's reply.
  FedValues lateValues;
  FedValues values;
};

// The first line of a trace file, and of its older part.
constexpr char kTraceHeader[] =
    "# stickbridge trace: a line for each pass of the poll cycle, times in microseconds (man stickbridge)\n";

// The longest line FormatPassLine writes, its line break included.
constexpr std::size_t kPassLineCapacity = 1536;

// One pass as a line of text, t counted from origin on the run's clock:
//   pass=N t=US [late=+US:HEX] [quiet=US] sent=+US:HEX got=+US:HEX
//   did=WORD[,WORD...] [late-values=X,Y,Z,RX,BUTTON] [values=X,Y,Z,RX,BUTTON]
// Times are in microseconds: the late read's from the last pass's poll
// (from its own pass's start in the run's first pass), the poll's from its
// pass's start, the reply's from the poll; HEX is
// empty for a read that took nothing. The words are late, out-of-step,
// quiet-wait, fed, silent and lost; the values are what the joystick was
// fed, from the late read and from the poll's reply, in the controller's
// range. Returns the line's length.
std::size_t FormatPassLine(const PassRecord& record, std::int64_t origin, char (&line)[kPassLineCapacity]);

// The trace of a run: the cycle hands it a record per pass, and a thread of
// its own formats them and writes them to the file, so that the cycle never
// waits for the file nor allocates for it. The records wait in a ring made
// at the start; a pass that finds it full is not traced, and a line says
// how many were not. The file is bounded: once it reaches the limit it is
// kept as the older part and begun anew, so that the trace holds at least
// the last limit's worth of passes and at most twice that.
class RunTrace {
 public:
  static constexpr std::size_t kDefaultFileLimit = std::size_t{16} << 20;
  static constexpr std::size_t kRingPasses = 1024;

  explicit RunTrace(std::unique_ptr<TraceFile> file, std::size_t fileLimit = kDefaultFileLimit);
  ~RunTrace();
  RunTrace(const RunTrace&) = delete;
  RunTrace& operator=(const RunTrace&) = delete;

  // The cycle's one call a pass: copies the record into the ring.
  void Take(const PassRecord& record);
  // Stops the thread once it has written every record taken; for the end
  // of the run. Then the cause of a write that failed, if one did: the
  // trace stopped there.
  const SystemError& Finish();

 private:
  void WriteUntilFinished();
  void WriteWaitingRecords();
  void WriteLine(const char* text, std::size_t length);
  void Flush();

  std::unique_ptr<TraceFile> file_;
  const std::size_t fileLimit_;
  std::unique_ptr<PassRecord[]> ring_;
  std::atomic<std::uint64_t> taken_{0};
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> untraced_{0};
  // The writer's own: what it has put in the file and its batch of lines.
  std::unique_ptr<char[]> batch_;
  std::size_t batchLength_ = 0;
  std::size_t fileLength_ = 0;
  std::int64_t origin_ = 0;
  bool failed_ = false;
  SystemError failure_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool finishing_ = false;
  std::thread writer_;
};

// The cycle's side of a trace: the record of the pass under way, filled as
// the pass goes and handed over at its end. Without a trace every call
// returns at once, and the run's clock is not read for it.
class PassTrace {
 public:
  PassTrace(RunTrace* trace, FineClock& clock) : trace_(trace), clock_(clock) {}

  void Began(std::int64_t at);
  // A read before the poll, of what came after the last pass; fed says
  // whether it was fed, and values what the joystick holds since.
  void ReadLate(const std::uint8_t* bytes, std::size_t count, bool fed, const FedValues& values);
  void QuietWaitBegins();
  void Polled(const std::uint8_t* bytes, std::size_t count);
  // The read of the poll's reply, as ReadLate.
  void Got(const std::uint8_t* bytes, std::size_t count, bool fed, const FedValues& values);
  void Ended(bool lost);

 private:
  void Note(TracedRead& read, std::int64_t from, const std::uint8_t* bytes, std::size_t count);

  RunTrace* const trace_;
  FineClock& clock_;
  PassRecord record_;
  std::uint64_t passes_ = 0;
  std::int64_t lastPollAt_ = -1;  // none yet
  std::int64_t quietBegan_ = -1;
};

}  // namespace stickbridge
