// SerialLink's wait for a block still arriving, at the port seam: a port
// whose queue grows on the test's clock, and a console whose clock moves
// only by the sleeps the link asks for. Every query, sleep and read counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "serial/serial_link.h"
#include "serial/serial_port.h"
#include "tests/support/scripted_console.h"

namespace stickbridge::testing {
namespace {

constexpr std::size_t kBlock = 76;
constexpr std::size_t kCapacity = 256;

// Bytes that land in the queue once the clock has reached a moment.
struct Landing {
  std::int64_t atMicroseconds;
  std::size_t count;
};

// A port whose queue is what has landed by the console's clock. It checks
// that a read never asks for more than the last query reported.
class LandingPort : public SerialPort {
 public:
  LandingPort(ScriptedConsole& clock, std::size_t queuedAtFirst, std::vector<Landing> landings)
      : clock_(clock), queued_(queuedAtFirst), landings_(std::move(landings)) {}

  OpenResult OpenExclusive(const char*) override { return OpenResult::Opened; }
  bool ReadSettings() override { return true; }
  bool ApplyLineSettings() override { return true; }
  bool Write(const std::uint8_t*, std::size_t) override { return true; }
  void ClearError() override {}
  std::size_t QueuedCount() override {
    for (const Landing& landing : landings_) {
      if (landing.atMicroseconds <= clock_.nowMicroseconds && landing.atMicroseconds > landedUpTo_) {
        queued_ += landing.count;
      }
    }
    landedUpTo_ = clock_.nowMicroseconds;
    queries.push_back(unknownFromQuery != 0 && queries.size() + 1 >= unknownFromQuery ? 0 : queued_);
    return queries.back();
  }
  long Read(std::uint8_t* buffer, std::size_t count) override {
    reads.push_back(count);
    EXPECT_LE(count, queries.back()) << "a read asked for more than was queued";
    for (std::size_t i = 0; i < count; ++i) buffer[i] = static_cast<std::uint8_t>(i);
    return static_cast<long>(count);
  }
  void ClosePort() override {}
  const SystemError& LastError() const override { return noError_; }
  CallResult LastCallResult() const override { return CallResult::Done; }

  std::size_t unknownFromQuery = 0;  // the query (1 = first) from which the count cannot be told
  std::vector<std::size_t> queries;  // what each query reported
  std::vector<std::size_t> reads;    // what each read asked for

 private:
  ScriptedConsole& clock_;
  std::size_t queued_;
  std::vector<Landing> landings_;
  std::int64_t landedUpTo_ = -1;
  const SystemError noError_;
};

struct WaitCase {
  const char* name;
  std::size_t queuedAtFirst;
  std::vector<Landing> landings;
  std::size_t unknownFromQuery;
  std::vector<std::size_t> queries;
  std::vector<int> sleeps;  // microseconds
  std::size_t received;
};

void PrintTo(const WaitCase& waitCase, std::ostream* out) { *out << waitCase.name; }

void ExpectWait(const WaitCase& waitCase, SerialLink::BlockWait wait) {
  ScriptedConsole console;
  console.nowMicroseconds = 1000000;
  std::vector<Landing> landings = waitCase.landings;
  for (Landing& landing : landings) landing.atMicroseconds += console.nowMicroseconds;
  LandingPort port(console, waitCase.queuedAtFirst, landings);
  port.unknownFromQuery = waitCase.unknownFromQuery;
  SerialLink link(port, console);
  std::uint8_t buffer[kCapacity];

  EXPECT_EQ(link.Receive(buffer, sizeof buffer, kBlock, console, wait), waitCase.received);

  EXPECT_EQ(port.queries, waitCase.queries);
  EXPECT_EQ(console.fineSleeps, waitCase.sleeps);
  EXPECT_EQ(port.reads, waitCase.received == 0 ? std::vector<std::size_t>{} : std::vector{waitCase.received});
  EXPECT_EQ(console.sleeps, std::vector<int>{}) << "the pass's own sleep is not the link's";
  EXPECT_EQ(console.keyTests, 0) << "a key pressed meanwhile is left for the key test";
}

class SerialLinkWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(SerialLinkWait, AsksTheQueueAgainUntilTheBlockIsWholeOrItsLineTimeIsOver) {
  ExpectWait(GetParam(), SerialLink::BlockWait::kRestOfBlock);
}

// The wait's bound: the missing bytes at 10 bits each at 115200 baud,
// rounded up to the microsecond, plus 2000 us for the adapter's hand-over.
const WaitCase kWaitCases[] = {
    {"NothingQueuedIsNoWait", 0, {{100, 76}}, 0, {0}, {}, 0},
    {"AWholeBlockIsNoWait", 76, {{100, 76}}, 0, {76}, {}, 76},
    {"TwoBlocksAreNoWait", 152, {}, 0, {152}, {}, 152},
    {"MoreThanTheBufferIsNoWait", 300, {}, 0, {300}, {}, 256},
    {"TheLastPacketLandsInTime", 62, {{1500, 14}}, 0, {62, 62, 62, 76}, {500, 500, 500}, 76},
    // 14 bytes: 1216 us on the line, so the wait ends at 3216 us.
    {"TheLastPacketLandsTooLate",
     62,
     {{3217, 14}},
     0,
     {62, 62, 62, 62, 62, 62, 62, 62},
     {500, 500, 500, 500, 500, 500, 216},
     62},
    {"TheLastPacketLandsAtTheBound",
     62,
     {{3216, 14}},
     0,
     {62, 62, 62, 62, 62, 62, 62, 76},
     {500, 500, 500, 500, 500, 500, 216},
     76},
    // One byte short: 87 us on the line.
    {"AReplyOneByteShortIsReadAfterTheWait", 75, {}, 0, {75, 75, 75, 75, 75, 75}, {500, 500, 500, 500, 87}, 75},
    {"MoreThanTheRestLands", 40, {{1000, 112}}, 0, {40, 40, 152}, {500, 500}, 152},
    {"BytesLandingPiecemealAreCountedEachTime",
     20,
     {{400, 20}, {900, 20}, {1400, 16}},
     0,
     {20, 40, 60, 76},
     {500, 500, 500},
     76},
    {"AQueueThatCannotBeToldEndsTheWait", 40, {}, 3, {40, 40, 0}, {500, 500}, 0},
};

INSTANTIATE_TEST_SUITE_P(Queues, SerialLinkWait, ::testing::ValuesIn(kWaitCases),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

TEST(SerialLinkWaitBound, GrowsWithTheMissingBytesAtTheLinesPace) {
  // Each row: queued at first, the wait's whole length in microseconds.
  const std::pair<std::size_t, std::int64_t> rows[] = {
      {1, 6511 + 2000}, {38, 3299 + 2000}, {62, 1216 + 2000}, {75, 87 + 2000}};
  for (const auto& [queued, bound] : rows) {
    ScriptedConsole console;
    LandingPort port(console, queued, {});
    SerialLink link(port, console);
    std::uint8_t buffer[kCapacity];
    link.Receive(buffer, sizeof buffer, kBlock, console, SerialLink::BlockWait::kRestOfBlock);
    EXPECT_EQ(console.nowMicroseconds, bound) << queued << " bytes queued";
    for (const int sleep : console.fineSleeps) EXPECT_LE(sleep, 500);
  }
}

TEST(SerialLinkWaitBound, TheReceiveWithoutABlockSizeNeverWaits) {
  ScriptedConsole console;
  LandingPort port(console, 40, {{100, 36}});
  SerialLink link(port, console);
  std::uint8_t buffer[kCapacity];
  EXPECT_EQ(link.Receive(buffer, sizeof buffer), 40u);
  EXPECT_EQ(port.queries, std::vector<std::size_t>{40});
  EXPECT_EQ(console.fineSleeps, std::vector<int>{});
}

class SerialLinkQuietWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(SerialLinkQuietWait, AsksTheQueueAgainUntilNothingHasLandedForTheHandOverOrABlocksLineTimeIsOver) {
  ExpectWait(GetParam(), SerialLink::BlockWait::kUntilQuiet);
}

// Quiet means no change in the count for 2000 us, as the queries see it;
// the bound is a whole block's line time (6598 us, rounded up) plus the
// 2000 us, from the first query.
const WaitCase kQuietWaitCases[] = {
    {"NothingQueuedIsNoWait", 0, {{100, 76}}, 0, {0}, {}, 0},
    {"AWholeBlockIsReadOnceQuiet", 76, {}, 0, {76, 76, 76, 76, 76}, {500, 500, 500, 500}, 76},
    {"APacketAloneIsReadOnceQuiet", 62, {}, 0, {62, 62, 62, 62, 62}, {500, 500, 500, 500}, 62},
    {"MoreThanTheBufferIsReadCappedOnceQuiet", 300, {}, 0, {300, 300, 300, 300, 300}, {500, 500, 500, 500}, 256},
    // One reply's rest and the next one's first packet; the rest of that lands.
    {"TheRestOfAReplyStartedBeforeIsTakenWithIt",
     76,
     {{1000, 14}},
     0,
     {76, 76, 90, 90, 90, 90, 90},
     {500, 500, 500, 500, 500, 500},
     90},
    {"ALandingSeenAsTheQuietEndsStartsItAgain",
     62,
     {{1900, 14}},
     0,
     {62, 62, 62, 62, 76, 76, 76, 76, 76},
     {500, 500, 500, 500, 500, 500, 500, 500},
     76},
    {"ALandingAfterTheQuietIsLeftForTheNextPass", 62, {{2001, 14}}, 0, {62, 62, 62, 62, 62}, {500, 500, 500, 500}, 62},
    {"BytesThatKeepLandingAreReadAtTheBound",
     10,
     {{1000, 10}, {2000, 10}, {3000, 10}, {4000, 10}, {5000, 10}, {6000, 10}, {7000, 10}, {8000, 10}, {9000, 10}},
     0,
     {10, 10, 20, 20, 30, 30, 40, 40, 50, 50, 60, 60, 70, 70, 80, 80, 90, 90, 90},
     {500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 500, 98},
     90},
    {"AQueueThatCannotBeToldEndsTheWait", 40, {}, 3, {40, 40, 0}, {500, 500}, 0},
};

INSTANTIATE_TEST_SUITE_P(Queues, SerialLinkQuietWait, ::testing::ValuesIn(kQuietWaitCases),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

TEST(SerialLinkQuietWaitBound, IsOneBlocksLineTimePlusTheHandOverWhateverWasQueuedAtFirst) {
  for (const std::size_t queued : {1, 62, 76, 200}) {
    ScriptedConsole console;
    std::vector<Landing> landings;
    for (std::int64_t at = 300; at < 20000; at += 300) landings.push_back({at, 1});
    LandingPort port(console, queued, landings);
    SerialLink link(port, console);
    std::uint8_t buffer[kCapacity];
    link.Receive(buffer, sizeof buffer, kBlock, console, SerialLink::BlockWait::kUntilQuiet);
    EXPECT_EQ(console.nowMicroseconds, 6598 + 2000) << queued << " bytes queued";
    for (const int sleep : console.fineSleeps) EXPECT_LE(sleep, 500);
    EXPECT_EQ(port.reads.size(), 1u);
  }
}

}  // namespace
}  // namespace stickbridge::testing
