// Storms of hostile answers from the controller, through the real serial
// layer on a pty. Whatever comes, the only reads that may reach the joystick
// are whole 76-byte reads starting with 0x55, with the values their bytes
// hold; every other read leaves the joystick alone. The expected run is
// worked out here from the bytes the simulator wrote, by modelling what
// each pass reads, not by asking the program's own decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/bridge_run_fixture.h"
#include "tests/support/bytes.h"
#include "tests/support/expected_text.h"

namespace stickbridge::testing {
namespace {

constexpr std::size_t kReplySize = 76;

// The standard fixes mt19937's sequence, but not what the distributions
// make of it, so everything is drawn from its raw output to keep a seed's
// storm the same with every standard library.
class Random {
 public:
  explicit Random(std::uint32_t seed) : engine_(seed) {}
  std::uint32_t Below(std::uint32_t bound) { return engine_() % bound; }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(engine_()); }
  Bytes Garbage(std::size_t length) {
    Bytes bytes(length);
    for (std::uint8_t& byte : bytes) byte = Byte();
    return bytes;
  }
  std::int16_t Channel() {
    // The ends of the range and the button's two values turn up far more
    // often than chance would have them.
    static constexpr std::int16_t kNotable[] = {-32768, 32767, 0, -1, 780, -780, 1000, -1000};
    if (Below(3) == 0) return kNotable[Below(sizeof kNotable / sizeof kNotable[0])];
    return static_cast<std::int16_t>(engine_());
  }
  // A whole reply: 0x55, random channel values, random bytes elsewhere.
  Bytes Reply() {
    Bytes reply = Garbage(kReplySize);
    reply[0] = 0x55;
    for (const std::size_t offset : {31, 35, 39, 43, 51}) PutLittleEndian(reply, offset, Channel());
    return reply;
  }

 private:
  std::mt19937 engine_;
};

// What the run should do: the reports fed, in order, and the sleep that
// ends each pass. One pass per answer: the answer to a poll lands whole in
// the wait of the pass that sent it (see SteppedPort), which reads at most
// the read capacity of it. A read of exactly a reply starting with 0x55 is
// fed; any other read that took bytes puts the pass out of step, so the
// next one first lets the line go quiet (the 2 ms quiet time on this
// clock), dropping whatever the capped read left queued, before its poll.
// Nothing is ever queued at the top of a pass that would read it as a late
// reply: after a read that fed or got nothing the queue is empty.
struct Outcome {
  std::vector<Report> reports;
  std::vector<int> sleeps;
  std::size_t passes = 0;
};

constexpr int kPassMilliseconds = 10;
constexpr int kQuietMilliseconds = 2;

Outcome Expect(const std::vector<Bytes>& answers) {
  Outcome outcome;
  outcome.sleeps.push_back(2000);
  bool pressed = false;
  bool outOfStep = false;
  for (const Bytes& answer : answers) {
    const Bytes read = Slice(answer, 0, std::min(answer.size(), kReadCapacity));
    // A pass whose reply came at once sleeps out the rest of its 10 ms; the
    // wait of one that got no reply, or part of one, takes them all.
    const int quiet = outOfStep ? kQuietMilliseconds : 0;
    outcome.sleeps.push_back(read.size() >= kReplySize ? kPassMilliseconds - quiet : 0);
    const bool whole = read.size() == kReplySize && read[0] == 0x55;
    outOfStep = !read.empty() && !whole;
    if (!whole) continue;
    const std::int16_t switchValue = LittleEndianWord(read, 51);
    if (switchValue == 780) pressed = true;
    if (switchValue == -780) pressed = false;
    outcome.reports.push_back({LittleEndianWord(read, 43) + 1000L, LittleEndianWord(read, 39) + 1000L,
                               LittleEndianWord(read, 31) + 1000L, LittleEndianWord(read, 35) + 1000L,
                               pressed ? 1 : 0});
  }
  outcome.passes = answers.size();
  return outcome;
}

struct Storm {
  const char* name;
  std::function<std::vector<Bytes>()> answers;  // empty bytes: silence
  std::size_t feeds;                            // counted by hand; 0 for the random mixes
};

void PrintTo(const Storm& storm, std::ostream* out) { *out << storm.name; }

// Random answers between and instead of replies: replies, garbage of any
// length (some exactly 76 bytes from 0x55, which the rule does feed),
// silence, replies with garbage on either side, and cut replies.
std::vector<Bytes> RandomMix(std::uint32_t seed) {
  Random random(seed);
  std::vector<Bytes> answers;
  for (int i = 0; i < 300; ++i) {
    const std::size_t length = random.Below(4) == 0 ? 75 + random.Below(3) : 1 + random.Below(300);
    Bytes garbage = random.Garbage(length);
    if (random.Below(2) == 0) garbage[0] = 0x55;
    switch (random.Below(6)) {
      case 0:
        answers.push_back(random.Reply());
        break;
      case 1:
        answers.push_back(garbage);
        break;
      case 2:
        answers.push_back({});
        break;
      case 3:
        answers.push_back(Joined({random.Reply(), garbage}));
        break;
      case 4:
        answers.push_back(Joined({garbage, random.Reply()}));
        break;
      default:
        answers.push_back(Slice(random.Reply(), 0, 1 + random.Below(kReplySize - 1)));
        break;
    }
  }
  return answers;
}

// A reply-like answer of each length from 0 to 300: a reply cut short or
// run on with more bytes, always starting with 0x55. Each is followed by a
// silent pass, in which the rest of an answer beyond the read cap is
// dropped, and then by a good reply that the joystick must take.
std::vector<Bytes> EveryLength() {
  Random random(7);
  std::vector<Bytes> answers;
  for (std::size_t length = 0; length <= 300; ++length) {
    Bytes answer = Joined({random.Reply(), random.Garbage(300)});
    answer.resize(length);
    answers.push_back(answer);
    answers.push_back({});
    answers.push_back(random.Reply());
  }
  return answers;
}

// Answers longer than the read capacity (256): the first 256 bytes are one
// read, out of step, and the rest is dropped before the next poll, so not
// even a whole reply after exactly 256 or 512 other bytes is fed, while the
// reply to the very next poll is.
std::vector<Bytes> BeyondTheReadCap() {
  Random random(11);
  std::vector<Bytes> answers;
  for (const std::size_t before : {kReadCapacity, kReadCapacity - 1, kReadCapacity + 1, 2 * kReadCapacity}) {
    Bytes lead = random.Garbage(before);
    lead[0] = 0x55;
    answers.push_back(Joined({lead, random.Reply()}));
    answers.push_back(random.Reply());
    answers.push_back({});
    answers.push_back(random.Reply());
  }
  return answers;
}

// Two, three and four replies in one answer, and replies with a byte more or
// less, each followed by a good reply on its own.
std::vector<Bytes> SeveralRepliesInOneRead() {
  Random random(13);
  std::vector<Bytes> answers;
  const std::vector<std::function<Bytes()>> shapes = {
      [&random] {
        return Joined({random.Reply(), random.Reply()});
      },
      [&random] {
        return Joined({random.Reply(), random.Reply(), random.Reply()});
      },
      [&random] {
        return Joined({random.Reply(), random.Reply(), random.Reply(), random.Reply()});
      },
      [&random] {
        return Joined({random.Reply(), Slice(random.Reply(), 0, 1)});
      },
      [&random] {
        return Joined({Slice(random.Reply(), 0, 75), random.Reply()});
      },
  };
  for (const auto& shape : shapes) {
    answers.push_back(shape());
    answers.push_back({});
    answers.push_back(random.Reply());
  }
  return answers;
}

// One reply cut at every offset, its two pieces answering two polls: each
// piece is a read of its own, out of step, and only the reply after them is
// fed.
std::vector<Bytes> SplitAtEveryOffset() {
  Random random(17);
  std::vector<Bytes> answers;
  for (std::size_t cut = 1; cut < kReplySize; ++cut) {
    const Bytes reply = random.Reply();
    answers.push_back(Slice(reply, 0, cut));
    answers.push_back(Slice(reply, cut, kReplySize));
    answers.push_back(random.Reply());
  }
  return answers;
}

// A whole 76-byte reply with every first byte but 0x55.
std::vector<Bytes> FirstByteWrong() {
  Random random(19);
  std::vector<Bytes> answers;
  for (int first = 0; first <= 0xFF; ++first) {
    if (first == 0x55) continue;
    Bytes reply = random.Reply();
    reply[0] = static_cast<std::uint8_t>(first);
    answers.push_back(reply);
    answers.push_back(random.Reply());
  }
  return answers;
}

class GarbageStorm : public BridgeRun, public ::testing::WithParamInterface<Storm> {};

TEST_P(GarbageStorm, FeedsExactlyTheWhole76ByteReadsStartingWith55) {
  const std::vector<Bytes> answers = GetParam().answers();
  const Outcome expected = Expect(answers);
  if (GetParam().feeds != 0) {
    ASSERT_EQ(expected.reports.size(), GetParam().feeds) << "the storm is not as designed";
  }
  for (const Bytes& answer : answers) {
    controller.Then(answer.empty() ? ControllerSim::Silence() : ControllerSim::Send(answer));
  }
  console.escOnKeyTest = static_cast<int>(expected.passes);

  Run();

  EXPECT_EQ(console.transcript, std::string(kAttached) + kReady + LogOf(expected.reports) + kEsc + kTeardown);
  EXPECT_EQ(driver.calls, RunCalls(expected.reports));
  EXPECT_EQ(console.sleeps, expected.sleeps);
  ExpectWire(expected.passes);
}

const Storm kStorms[] = {
    {"RandomMixSeed1", [] { return RandomMix(1); }, 0},
    {"RandomMixSeed2", [] { return RandomMix(2); }, 0},
    {"RandomMixSeed3", [] { return RandomMix(3); }, 0},
    // The 301 good replies, and the one answer of exactly 76 bytes.
    {"EveryLength0To300", EveryLength, 302},
    // The eight good replies, and none of those after 256 or 512 bytes.
    {"BeyondTheReadCap", BeyondTheReadCap, 8},
    {"SeveralRepliesInOneRead", SeveralRepliesInOneRead, 5},
    {"SplitAtEveryOffset", SplitAtEveryOffset, 75},
    {"FirstByteWrong", FirstByteWrong, 255},
};

INSTANTIATE_TEST_SUITE_P(Storms, GarbageStorm, ::testing::ValuesIn(kStorms),
                         [](const ::testing::TestParamInfo<Storm>& info) { return info.param.name; });

}  // namespace
}  // namespace stickbridge::testing
