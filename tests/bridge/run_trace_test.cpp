// The trace of a run (--trace): its line for a pass, that the cycle's
// passes are traced as they went without the run changing in anything it
// prints, sends or feeds, its bounded file and its ring that never holds up
// the cycle. At the port seam, on the scripted clock.
#include "bridge/run_trace.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/bridge_run.h"
#include "tests/support/bytes.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_console.h"
#include "tests/support/scripted_port.h"
#include "tests/support/trace_replay.h"

namespace stickbridge::testing {
namespace {

const std::string kHeader = kTraceHeader;

// A whole reply whose left stick's horizontal channel is k.
Bytes Reply(std::int16_t k) {
  Bytes reply(ControllerReply::kSize, 0x00);
  reply[0] = ControllerReply::kFirstByte;
  PutLittleEndian(reply, ControllerReply::kLHori, k);
  return reply;
}

// --- The line of a pass ---

PassRecord Record(std::uint64_t pass, std::int64_t began, unsigned decisions) {
  PassRecord record;
  record.pass = pass;
  record.began = began;
  record.decisions = decisions;
  record.polledAt = 15;
  record.sentCount = 2;
  record.sent[0] = 0x55;
  record.sent[1] = 0xAA;
  return record;
}

void PutRead(TracedRead& read, std::int64_t at, const Bytes& bytes) {
  read.at = at;
  read.count = bytes.size();
  if (!bytes.empty()) std::memcpy(read.bytes, bytes.data(), bytes.size());
}

struct LineCase {
  const char* name;
  PassRecord record;
  std::string line;
};
void PrintTo(const LineCase& value, std::ostream* out) { *out << value.name; }

std::vector<LineCase> LineCases() {
  PassRecord fed = Record(7, 1070, PassRecord::kFed);
  PutRead(fed.got, 1800, {0x55, 0x01, 0xFF});
  fed.values = {1300, 700, 1000, 2000, true};
  PassRecord late = Record(8, 1080, PassRecord::kLateFed | PassRecord::kSilent);
  late.lateRead = true;
  PutRead(late.late, 10020, {0x55, 0x02});
  PutRead(late.got, 10000, {});
  late.lateValues = {1000, 1000, 1000, 1000, false};
  PassRecord outOfStep = Record(9, 1090, PassRecord::kOutOfStep | PassRecord::kQuietWait | PassRecord::kLost);
  outOfStep.lateRead = true;
  PutRead(outOfStep.late, 9000, {0x00});
  outOfStep.quietWait = 2100;
  PutRead(outOfStep.got, 30, {});
  return {
      {"Fed", fed, "pass=7 t=70 sent=+15:55aa got=+1800:5501ff did=fed values=1300,700,1000,2000,1\n"},
      {"LateFedThenSilent", late,
       "pass=8 t=80 late=+10020:5502 sent=+15:55aa got=+10000: did=late,silent late-values=1000,1000,1000,1000,0\n"},
      {"OutOfStepQuietAndLost", outOfStep,
       "pass=9 t=90 late=+9000:00 quiet=2100 sent=+15:55aa got=+30: did=out-of-step,quiet-wait,lost\n"},
  };
}

class PassLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(PassLine, SaysWhatThePassReadSentAndDecided) {
  char line[kPassLineCapacity];
  const std::size_t length = FormatPassLine(GetParam().record, 1000, line);
  EXPECT_EQ(std::string(line, length), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Cases, PassLine, ::testing::ValuesIn(LineCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PassLine, HoldsTheWidestPassWhole) {
  PassRecord record = Record(18446744073709551615u, 0, ~0u);
  record.lateRead = true;
  record.sentCount = sizeof record.sent;
  PutRead(record.late, -9223372036854775807, Bytes(kReceiveCapacity, 0xAB));
  PutRead(record.got, -9223372036854775807, Bytes(kReceiveCapacity, 0xCD));
  record.began = -9223372036854775807;
  record.quietWait = -9223372036854775807;
  record.polledAt = -9223372036854775807;
  record.values = {-2147483647, -2147483647, -2147483647, -2147483647, true};
  record.lateValues = record.values;
  char line[kPassLineCapacity];
  const std::size_t length = FormatPassLine(record, 0, line);
  const std::string text(line, length);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find(" values=-2147483647,-2147483647,-2147483647,-2147483647,1\n"), std::string::npos) << text;
  EXPECT_EQ(ReadTracedPass(text).got, Bytes(kReceiveCapacity, 0xCD));
}

// --- A traced run ---

// What lands for a pass: bytes in the sleep before it, and a reply some
// time after its poll.
struct ScriptedPass {
  Bytes before;
  std::int64_t after;
  Bytes reply;
};

struct RunOfPasses {
  std::vector<std::string> transcript, calls;
  Bytes wire;
  std::vector<int> sleeps;
  std::string trace;
};

RunOfPasses RunPasses(const std::vector<ScriptedPass>& passes, bool traced) {
  ScriptedConsole console;
  ScriptedPort port(&console);
  RecordingDriver driver;
  std::size_t polls = 0, sleeps = 0;
  port.onWrite = [&](const Bytes& written) {
    if (written != kExpectedPollFrame || polls >= passes.size()) return;
    const ScriptedPass& pass = passes[polls++];
    if (!pass.reply.empty()) port.LandAt(console.nowMicroseconds + pass.after, pass.reply);
  };
  console.onSleep = [&](int) {
    if (sleeps < passes.size()) port.Land(passes[sleeps].before);
    ++sleeps;
  };
  console.escOnKeyTest = static_cast<int>(passes.size());
  const std::string trace = RunTraced(console, port, driver, false, traced);
  return {{console.transcript, console.errors}, driver.calls, port.wire, console.sleeps, trace};
}

struct TraceCase {
  const char* name;
  std::vector<ScriptedPass> passes;
  std::vector<std::string> did;
};
void PrintTo(const TraceCase& value, std::ostream* out) { *out << value.name; }

class TracedRun : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TracedRun, TracesEveryPassAsItWentAndChangesNothingOfTheRun) {
  const TraceCase& run = GetParam();
  const RunOfPasses plain = RunPasses(run.passes, false);
  const RunOfPasses traced = RunPasses(run.passes, true);

  EXPECT_EQ(traced.transcript, plain.transcript);
  EXPECT_EQ(traced.calls, plain.calls);
  EXPECT_EQ(traced.wire, plain.wire);
  EXPECT_EQ(traced.sleeps, plain.sleeps);
  EXPECT_EQ(plain.trace, kHeader) << "a trace the run was not given gets nothing";

  ASSERT_EQ(traced.trace.rfind(kHeader, 0), 0u) << traced.trace;
  const std::vector<TracedPass> passes = ReadTrace(traced.trace);
  std::vector<std::string> did;
  for (std::size_t i = 0; i < passes.size(); ++i) {
    did.push_back(passes[i].did);
    EXPECT_EQ(passes[i].pass, i + 1);
    if (i > 0) {
      EXPECT_GE(passes[i].t, passes[i - 1].t + 10000) << "a pass lasts at least its 10 ms";
    }
    EXPECT_EQ(passes[i].sent, kExpectedPollFrame);
  }
  EXPECT_EQ(did, run.did) << traced.trace;
}

// The trace of a run, played to a run of its own, comes back pass for pass:
// the same reads, decisions and values, so that any trace is a test.
TEST_P(TracedRun, PlayedAgainComesBackAsItWent) {
  const std::vector<TracedPass> recorded = ReadTrace(RunPasses(GetParam().passes, true).trace);
  RecordingDriver driver;
  const std::vector<TracedPass> replayed = ReplayedTrace(recorded, driver);
  ASSERT_EQ(replayed.size(), recorded.size());
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_EQ(replayed[i].did, recorded[i].did) << "pass " << i + 1;
    EXPECT_EQ(replayed[i].late, recorded[i].late) << "pass " << i + 1;
    EXPECT_EQ(replayed[i].got, recorded[i].got) << "pass " << i + 1;
    EXPECT_EQ(replayed[i].lateValues + replayed[i].values, recorded[i].lateValues + recorded[i].values);
  }
}

const Bytes kPartOfReply2 = Slice(Reply(2), 0, 40);

INSTANTIATE_TEST_SUITE_P(
    Cases, TracedRun,
    ::testing::Values(TraceCase{"RepliesAtOnce", {{{}, 0, Reply(1)}, {{}, 3000, Reply(2)}}, {"fed", "fed"}},
                      TraceCase{"Silence", {{{}, 0, {}}, {{}, 0, {}}}, {"silent", "silent"}},
                      TraceCase{"AReplyLateForItsPass",
                                {{{}, 0, {}}, {Reply(1), 0, Reply(2)}, {{}, 0, Reply(3)}},
                                {"silent", "late,fed", "fed"}},
                      TraceCase{"AReplyLandingAfterANewerOne",
                                {{{}, 12000, Reply(1)}, {{}, 0, Reply(2)}, {{}, 0, Reply(3)}},
                                {"silent", "fed", "out-of-step,quiet-wait,fed"}},
                      TraceCase{"APartOfAReply",
                                {{{}, 0, Reply(1)}, {{}, 0, kPartOfReply2}, {{}, 0, Reply(3)}},
                                {"fed", "out-of-step", "quiet-wait,fed"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TracedRun, SaysWhatEachReadTookAndWhatWasFed) {
  const RunOfPasses traced = RunPasses({{{}, 3000, Reply(5)}, {{}, 0, kPartOfReply2}}, true);
  const std::vector<TracedPass> passes = ReadTrace(traced.trace);
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[0].got, Reply(5));
  EXPECT_EQ(passes[0].gotAt, 3000);
  EXPECT_EQ(passes[0].values, "1005,1000,1000,1000,0");
  EXPECT_EQ(passes[1].got, kPartOfReply2);
  EXPECT_EQ(passes[1].values, "");
  EXPECT_EQ(traced.trace.substr(kHeader.size(), traced.trace.find('\n', kHeader.size()) + 1 - kHeader.size()),
            "pass=1 t=0 late=+0: sent=+0:" + TraceHex(kExpectedPollFrame) + " got=+3000:" + TraceHex(Reply(5)) +
                " did=fed values=1005,1000,1000,1000,0\n");
}

// Polls 2 to 4 find the device gone: the third such pass is the one that
// finds the port lost. The wait for it is not traced; once it is back the
// passes go on with the next number, fed again.
TEST(TracedRun, APassThatFindsThePortLostSaysSoAndThePassesAfterTheWaitGoOn) {
  ScriptedConsole console;
  ScriptedPort port(&console);
  RecordingDriver driver;
  port.result = [](ScriptedPort::Call call, int count) {
    const bool gone = call == ScriptedPort::Call::kWrite && count >= 3 && count <= 5;
    return gone ? SerialPort::CallResult::DeviceGone : SerialPort::CallResult::Done;
  };
  port.onWrite = [&](const Bytes& written) {
    if (written == kExpectedPollFrame) port.LandAt(console.nowMicroseconds + 1000, Reply(7));
  };
  // The key tests of three passes (the one that finds the port lost goes on
  // as the wait's first), of the fifty of the wait up to the try that finds
  // the port, and of three passes more.
  console.escOnKeyTest = 3 + 50 + 3;

  const std::string trace = RunTraced(console, port, driver);

  std::vector<std::string> did;
  for (const TracedPass& pass : ReadTrace(trace)) did.push_back(std::to_string(pass.pass) + " " + pass.did);
  EXPECT_EQ(did,
            (std::vector<std::string>{"1 fed", "2 silent", "3 silent", "4 silent,lost", "5 fed", "6 fed", "7 fed"}))
      << console.transcript;
}

// --- The file and the ring ---

std::string TracedText(std::uint64_t passes, std::size_t limit, MemoryTraceFile::Contents& file) {
  RunTrace trace(std::make_unique<MemoryTraceFile>(file), limit);
  for (std::uint64_t pass = 1; pass <= passes; ++pass) {
    PassRecord record = Record(pass, static_cast<std::int64_t>(pass) * 10000, PassRecord::kSilent);
    trace.Take(record);
  }
  trace.Finish();
  return file.older + file.text;
}

TEST(TraceFileBound, AFullFileIsKeptAsTheOlderPartAndBegunAnew) {
  constexpr std::size_t kLimit = 4096;
  MemoryTraceFile::Contents file;
  TracedText(1000, kLimit, file);

  EXPECT_GT(file.startedAnew, 10);
  for (const std::string* part : {&file.older, &file.text}) {
    EXPECT_LE(part->size(), kLimit);
    EXPECT_EQ(part->rfind(kHeader, 0), 0u) << "each part says what it is";
    EXPECT_EQ(part->back(), '\n') << "no line is cut";
  }
  // The two parts hold the last passes, in order, with none missing.
  const std::vector<TracedPass> passes = ReadTrace(file.older + file.text);
  ASSERT_FALSE(passes.empty());
  EXPECT_EQ(passes.back().pass, 1000u);
  for (std::size_t i = 1; i < passes.size(); ++i) EXPECT_EQ(passes[i].pass, passes[i - 1].pass + 1);
  EXPECT_GT(file.older.size(), kLimit - 100) << "the older part is a whole file's worth";
}

// A file that takes nothing until the test lets it: the writer is stuck in
// its first write, as on a disk that hangs.
class StuckTraceFile : public MemoryTraceFile {
 public:
  using MemoryTraceFile::MemoryTraceFile;
  bool Write(const char* text, std::size_t length) override {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return free_; });
    return MemoryTraceFile::Write(text, length);
  }
  void Release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    free_ = true;
    released_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool free_ = false;
};

TEST(TraceRing, PassesAStuckFileCannotTakeAreCountedAndTheCycleGoesOn) {
  constexpr std::uint64_t kPasses = 5000;
  MemoryTraceFile::Contents contents;
  auto file = std::make_unique<StuckTraceFile>(contents);
  StuckTraceFile& stuck = *file;
  RunTrace trace(std::move(file));
  // Every Take returns at once although the file takes nothing.
  for (std::uint64_t pass = 1; pass <= kPasses; ++pass) trace.Take(Record(pass, 0, PassRecord::kSilent));
  stuck.Release();
  trace.Finish();

  const std::vector<TracedPass> passes = ReadTrace(contents.text);
  std::uint64_t untraced = 0;
  std::istringstream lines(contents.text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t noteAt = line.find(" passes not traced: the trace fell behind");
    if (line.rfind("# ", 0) == 0 && noteAt != std::string::npos) untraced += std::stoull(line.substr(2, noteAt - 2));
  }
  EXPECT_GT(untraced, 0u);
  EXPECT_EQ(passes.size() + untraced, kPasses);
  EXPECT_GE(passes.size(), RunTrace::kRingPasses) << "a full ring is written";
  for (std::size_t i = 0; i < passes.size(); ++i) EXPECT_EQ(passes[i].pass, i + 1) << "the first passes, in order";
}

}  // namespace
}  // namespace stickbridge::testing
