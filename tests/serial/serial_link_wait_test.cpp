// SerialLink's wait for the answer to a block, and its wait for a quiet
// line, at the port seam: bytes land at exact moments of a scripted clock,
// which moves only while the link waits in the port; every query, wait and
// read counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "serial/serial_link.h"
#include "tests/support/scripted_console.h"
#include "tests/support/scripted_port.h"

namespace stickbridge::testing {
namespace {

constexpr std::size_t kBlock = 76;
constexpr std::int64_t kAnswerTime = 10000;
constexpr std::int64_t kStart = 1000000;

struct Landing {
  std::int64_t atMicroseconds;  // after the Receive begins
  std::size_t count;
};

struct ReceiveCase {
  const char* name;
  std::int64_t answerMicroseconds;
  std::size_t queuedAtFirst;
  std::vector<Landing> landings;
  std::size_t received;
  std::int64_t endsAfter;          // microseconds from the start
  std::vector<std::size_t> reads;  // what each read asked for
};
void PrintTo(const ReceiveCase& value, std::ostream* out) { *out << value.name; }

class SerialLinkReceive : public ::testing::TestWithParam<ReceiveCase> {};

// The tail's allowance: the missing bytes at 10 bits each at 115200 baud,
// rounded up to the microsecond, plus 20000 us for an adapter's hand-over.
TEST_P(SerialLinkReceive, WaitsForTheWholeAnswerThenReadsWhatIsQueued) {
  const ReceiveCase& c = GetParam();
  ScriptedConsole console;
  console.nowMicroseconds = kStart;
  ScriptedPort port(&console);
  port.Land(Bytes(c.queuedAtFirst, 0x55));
  for (const Landing& landing : c.landings) port.LandAt(kStart + landing.atMicroseconds, Bytes(landing.count, 0x55));
  SerialLink link(port, console);
  link.Open("COM1");
  std::uint8_t buffer[kReceiveCapacity];

  EXPECT_EQ(link.Receive(buffer, sizeof buffer, kBlock, c.answerMicroseconds, console), c.received);

  EXPECT_EQ(console.nowMicroseconds - kStart, c.endsAfter);
  EXPECT_EQ(port.reads, c.reads);
  EXPECT_EQ(port.violations, std::vector<std::string>{}) << "a read asked for more than was queued";
  EXPECT_EQ(console.fineSleeps, std::vector<int>{}) << "the wait is in the kernel, never a sleep";
  EXPECT_EQ(console.sleeps, std::vector<int>{}) << "the pass's own sleep is not the link's";
  EXPECT_EQ(console.keyTests, 0) << "a key pressed meanwhile is left for the key test";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialLinkReceive,
    ::testing::Values(
        ReceiveCase{"AReplyIsReadAsSoonAsItIsWhole", kAnswerTime, 0, {{3000, 76}}, 76, 3000, {76}},
        ReceiveCase{"NothingComesInThePassTime", kAnswerTime, 0, {{10001, 76}}, 0, 10000, {}},
        ReceiveCase{"PacketsAreReadAsTheyLand", kAnswerTime, 0, {{5000, 62}, {9000, 14}}, 76, 9000, {62, 14}},
        // 14 bytes: 1216 us on the line, so a tail begun by 10000 us may
        // come until 31216 us: a 16 ms latency timer's still does.
        ReceiveCase{"ATailAfterThePassTimeIsWaitedFor", kAnswerTime, 0, {{8000, 62}, {26000, 14}}, 76, 26000, {62, 14}},
        ReceiveCase{"ATailAtTheBoundStillCounts", kAnswerTime, 0, {{8000, 62}, {31216, 14}}, 76, 31216, {62, 14}},
        ReceiveCase{"ATailPastTheBoundIsNotWaitedFor", kAnswerTime, 0, {{8000, 62}, {31217, 14}}, 62, 31216, {62}},
        ReceiveCase{"TwoRepliesTogetherAreReadTogether", kAnswerTime, 0, {{1000, 152}}, 152, 1000, {152}},
        ReceiveCase{"NeverMoreThanTheBuffer", kAnswerTime, 0, {{1000, 300}}, 256, 1000, {256}},
        ReceiveCase{"MoreThanTheRestIsTakenWithIt", kAnswerTime, 0, {{1000, 40}, {2000, 112}}, 152, 2000, {40, 112}},
        ReceiveCase{"NoTimeAndNothingQueuedIsNoWait", 0, 0, {{100, 76}}, 0, 0, {}},
        ReceiveCase{"NoTimeTakesAWholeReplyQueued", 0, 76, {}, 76, 0, {76}},
        // The rest of a block begun is waited for even then: 36 bytes
        // missing, 3125 us on the line.
        ReceiveCase{"NoTimeStillWaitsForTheRestOfABlockBegun", 0, 40, {{2000, 36}}, 76, 2000, {40, 36}},
        ReceiveCase{"NoTimeGivesUpOnARestThatNeverComes", 0, 40, {}, 40, 23125, {40}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- What the line's whole blocks have shown ---

// A fast controller's whole blocks, and a slow adapter's: its first packet
// of 62 bytes 8.8 ms after the poll, the rest after its 16 ms latency timer.
const std::vector<Landing> kFastBlock = {{500, 76}};
const std::vector<Landing> kSpreadBlock = {{500, 62}, {1500, 14}};
const std::vector<Landing> kSlowAdapterBlock = {{8800, 62}, {27000, 14}};

struct LearnedCase {
  const char* name;
  std::vector<Landing> before;  // how each of a few blocks before came whole
  bool reopened;                // the port was closed and opened again since
  std::vector<Landing> landings;
  std::size_t received;
  std::int64_t endsAfter;
};
void PrintTo(const LearnedCase& value, std::ostream* out) { *out << value.name; }

class SerialLinkLearned : public ::testing::TestWithParam<LearnedCase> {};

// What the blocks showed is given as much again, and at least 3000 us more.
TEST_P(SerialLinkLearned, WaitsAsLongAsTheLinesWholeBlocksHaveShownItNeeds) {
  const LearnedCase& c = GetParam();
  ScriptedConsole console;
  ScriptedPort port(&console);
  SerialLink link(port, console);
  link.Open("COM1");
  std::uint8_t buffer[kReceiveCapacity];
  std::int64_t start = kStart;
  for (int block = 0; block < (c.before.empty() ? 0 : 4); ++block, start += 100000) {
    console.nowMicroseconds = start;
    for (const Landing& landing : c.before) port.LandAt(start + landing.atMicroseconds, Bytes(landing.count, 0x55));
    ASSERT_EQ(link.Receive(buffer, sizeof buffer, kBlock, kAnswerTime, console), kBlock);
  }
  if (c.reopened) {
    link.Close();
    ASSERT_TRUE(link.Reopen("COM1"));
  }
  console.nowMicroseconds = start;
  for (const Landing& landing : c.landings) port.LandAt(start + landing.atMicroseconds, Bytes(landing.count, 0x55));

  EXPECT_EQ(link.Receive(buffer, sizeof buffer, kBlock, kAnswerTime, console), c.received);

  EXPECT_EQ(console.nowMicroseconds - start, c.endsAfter);
  EXPECT_EQ(port.violations, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialLinkLearned,
    ::testing::Values(
        // Blocks that came whole at once: a short one gets no tail at all.
        LearnedCase{"AShortBlockOnAFastLineEndsWithTheAnswerTime", kFastBlock, false, {{500, 40}}, 40, 10000},
        // Before any whole block, and after a reopen, the tail is the
        // adapter's hand-over as ever: 36 bytes' 3125 us and 20000 us.
        LearnedCase{"BeforeAnyWholeBlockTheTailIsTheAdapters", {}, false, {{500, 40}}, 40, 33125},
        LearnedCase{"AReopenedPortForgetsWhatItsBlocksShowed", kFastBlock, true, {{500, 40}}, 40, 33125},
        // Blocks whose last bytes came 1000 us after their first.
        LearnedCase{"ARestWithinTheShownSpreadIsWaitedFor", kSpreadBlock, false, {{9500, 40}, {12000, 36}}, 76, 12000},
        LearnedCase{"ARestAtTheShownSpreadStillCounts", kSpreadBlock, false, {{9500, 40}, {13500, 36}}, 76, 13500},
        LearnedCase{"ARestPastTheShownSpreadIsNotWaitedFor", kSpreadBlock, false, {{9500, 40}, {13501, 36}}, 40, 13500},
        // Behind the slow adapter the rest keeps the adapter's hand-over (its
        // 18200 us shown, doubled, are more), and the first packet is given
        // twice its 8800 us after the wait began.
        LearnedCase{"BehindASlowAdapterTheTailIsTheAdaptersAsEver",
                    kSlowAdapterBlock,
                    false,
                    {{8800, 62}, {31216, 14}},
                    76,
                    31216},
        LearnedCase{"BehindASlowAdapterATailPastTheAdaptersIsNot",
                    kSlowAdapterBlock,
                    false,
                    {{8800, 62}, {31217, 14}},
                    62,
                    31216},
        LearnedCase{"BehindASlowAdapterALateFirstPacketIsWaitedFor",
                    kSlowAdapterBlock,
                    false,
                    {{17600, 62}, {34000, 14}},
                    76,
                    34000},
        LearnedCase{
            "BehindASlowAdapterAFirstPacketPastItsTimeIsNot", kSlowAdapterBlock, false, {{17601, 62}}, 0, 17600},
        LearnedCase{"BehindASlowAdapterSilenceEndsAfterTheFirstPacketsTime", kSlowAdapterBlock, false, {}, 0, 17600},
        // Blocks that came whole within the answer time give the first bytes
        // no more.
        LearnedCase{
            "OnAFastLineAFirstByteAfterTheAnswerTimeIsNotWaitedFor", kFastBlock, false, {{10001, 76}}, 0, 10000}),
    [](const auto& info) { return std::string(info.param.name); });

// Another controller may answer on the port opened again: what the old one's
// blocks showed is gone for good, not only until the new one's first block.
TEST(SerialLinkLearnedAfterReopen, OnlyTheNewPortsBlocksCount) {
  ScriptedConsole console;
  ScriptedPort port(&console);
  SerialLink link(port, console);
  link.Open("COM1");
  std::uint8_t buffer[kReceiveCapacity];
  std::int64_t start = kStart;
  const auto receiveBlock = [&](const std::vector<Landing>& landings) {
    console.nowMicroseconds = start;
    for (const Landing& landing : landings) port.LandAt(start + landing.atMicroseconds, Bytes(landing.count, 0x55));
    const std::size_t received = link.Receive(buffer, sizeof buffer, kBlock, kAnswerTime, console);
    start += 100000;
    return received;
  };
  for (int block = 0; block < 4; ++block) ASSERT_EQ(receiveBlock(kSlowAdapterBlock), kBlock);
  link.Close();
  ASSERT_TRUE(link.Reopen("COM1"));
  ASSERT_EQ(receiveBlock(kFastBlock), kBlock);
  const std::int64_t began = start;

  // As on a line that only ever showed fast blocks: no tail, no longer wait.
  EXPECT_EQ(receiveBlock({{500, 40}}), 40u);
  EXPECT_EQ(console.nowMicroseconds - began, 10000);
  EXPECT_EQ(receiveBlock({}), 0u);
  EXPECT_EQ(console.nowMicroseconds - (began + 100000), 10000);
}

struct QuietCase {
  const char* name;
  std::size_t queuedAtFirst;
  std::vector<Landing> landings;
  std::int64_t endsAfter;
  std::size_t dropped;
};
void PrintTo(const QuietCase& value, std::ostream* out) { *out << value.name; }

class SerialLinkQuiet : public ::testing::TestWithParam<QuietCase> {};

// Quiet is 2000 us without a byte; the bound is a whole block's 6598 us on
// the line plus the 20000 us hand-over.
TEST_P(SerialLinkQuiet, DropsWhatArrivesUntilTheLineIsQuiet) {
  const QuietCase& c = GetParam();
  ScriptedConsole console;
  console.nowMicroseconds = kStart;
  ScriptedPort port(&console);
  port.Land(Bytes(c.queuedAtFirst, 0x55));
  for (const Landing& landing : c.landings) port.LandAt(kStart + landing.atMicroseconds, Bytes(landing.count, 0x55));
  SerialLink link(port, console);
  link.Open("COM1");
  std::uint8_t buffer[kReceiveCapacity];

  link.DropUntilQuiet(buffer, sizeof buffer, kBlock, console);

  EXPECT_EQ(console.nowMicroseconds - kStart, c.endsAfter);
  std::size_t dropped = 0;
  for (const std::size_t read : port.reads) dropped += read;
  EXPECT_EQ(dropped, c.dropped);
  EXPECT_EQ(port.violations, std::vector<std::string>{});
  EXPECT_EQ(link.Receive(buffer, sizeof buffer, kBlock, 0, console), 0u) << "nothing is left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialLinkQuiet,
                         ::testing::Values(QuietCase{"AQuietLineIsWaitedOnOnce", 0, {}, 2000, 0},
                                           QuietCase{"WhatIsQueuedAndWhatFollowsIsDropped", 40, {{1500, 36}}, 3500, 76},
                                           QuietCase{"ATailLaterThanTheQuietIsLeft", 40, {{2500, 36}}, 2000, 40},
                                           QuietCase{"ALineThatNeverGoesQuietIsLeftAtTheBound",
                                                     0,
                                                     {{1000, 10},
                                                      {2500, 10},
                                                      {4000, 10},
                                                      {5500, 10},
                                                      {7000, 10},
                                                      {8500, 10},
                                                      {10000, 10},
                                                      {11500, 10},
                                                      {13000, 10},
                                                      {14500, 10},
                                                      {16000, 10},
                                                      {17500, 10},
                                                      {19000, 10},
                                                      {20500, 10},
                                                      {22000, 10},
                                                      {23500, 10},
                                                      {25000, 10},
                                                      {26500, 10}},
                                                     26598,
                                                     180}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stickbridge::testing

namespace stickbridge::testing {
namespace {

// The rest of a block the line took only part of goes out before the next
// block; a block the line took nothing of is dropped whole, so that the far
// end never gets the same block twice.
TEST(SerialLinkSend, FinishesATornBlockFirstAndDropsAFailedOne) {
  ScriptedConsole console;
  ScriptedPort port(&console);
  SerialLink link(port, console);
  link.Open("COM1");
  const Bytes first(34, 0x11), second(34, 0x22), third(34, 0x33);

  port.writeRoom = 20;
  link.Send(first.data(), first.size());
  port.writeRoom = 100;
  link.Send(second.data(), second.size());
  port.result = [](ScriptedPort::Call call, int) {
    return call == ScriptedPort::Call::kWrite ? SerialPort::CallResult::PassingFailure : SerialPort::CallResult::Done;
  };
  link.Send(third.data(), third.size());
  port.result = nullptr;
  link.Send(second.data(), second.size());

  Bytes wire = first;
  wire.insert(wire.end(), second.begin(), second.end());
  wire.insert(wire.end(), second.begin(), second.end());
  EXPECT_EQ(port.wire, wire);
  EXPECT_EQ(port.errorsCleared, 1) << "the failed write's error state is cleared";
}

}  // namespace
}  // namespace stickbridge::testing
