// The failsafe on its own, at the times the test gives: it centres at the
// first look once its time has passed since the last whole reply, however
// far apart the looks are, never before, and once for a silence of any
// length.
#include "bridge/failsafe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace stickbridge {
namespace {

constexpr std::int64_t kMs = 1000;

// What happens at one time: a reply fed ('f') or a look ('.'), with the
// step the look is to give ('C' centre, 'R' replied again, '-' nothing).
struct Event {
  std::int64_t at;
  char what;
  char step;
};

std::string StepsOf(Failsafe& failsafe, const std::vector<Event>& events) {
  std::string steps;
  for (const Event& event : events) {
    if (event.what == 'f') {
      failsafe.Fed(event.at);
      continue;
    }
    const Failsafe::Step step = failsafe.Look(event.at);
    steps += step == Failsafe::Step::kCentre ? 'C' : step == Failsafe::Step::kReplied ? 'R' : '-';
  }
  return steps;
}

std::string Expected(const std::vector<Event>& events) {
  std::string steps;
  for (const Event& event : events) {
    if (event.what != 'f') steps += event.step;
  }
  return steps;
}

struct Timeline {
  const char* name;
  int milliseconds;
  std::vector<Event> events;
};

void PrintTo(const Timeline& timeline, std::ostream* out) { *out << timeline.name; }

class FailsafeTimeline : public ::testing::TestWithParam<Timeline> {};

TEST_P(FailsafeTimeline, StepsAtTheGivenTimes) {
  const Timeline& timeline = GetParam();
  Failsafe failsafe(timeline.milliseconds);
  EXPECT_EQ(StepsOf(failsafe, timeline.events), Expected(timeline.events));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailsafeTimeline,
    ::testing::Values(
        // Passes of 10 ms: the fifth look after the reply is the one at its
        // time.
        Timeline{"TenMillisecondPasses",
                 50,
                 {{0, 'f', 0},
                  {10 * kMs, '.', '-'},
                  {20 * kMs, '.', '-'},
                  {30 * kMs, '.', '-'},
                  {40 * kMs, '.', '-'},
                  {50 * kMs, '.', 'C'},
                  {60 * kMs, '.', '-'}}},
        // Long passes, as partial replies make them: the look at 105 ms is
        // the first at or after the time, the tenth pass would come at 351.
        Timeline{"LongPasses",
                 100,
                 {{0, 'f', 0}, {35100, '.', '-'}, {70200, '.', '-'}, {105300, '.', 'C'}, {140400, '.', '-'}}},
        // A look a microsecond early does nothing; the next one centres.
        Timeline{"NeverEarly", 500, {{7, 'f', 0}, {500006, '.', '-'}, {500007, '.', 'C'}}},
        // One look long after the reply, as a sleep from try to try gives.
        Timeline{"OneLookLongAfter", 1200, {{0, 'f', 0}, {2530 * kMs, '.', 'C'}, {3030 * kMs, '.', '-'}}},
        // A reply counts from its own time, not from the look after it; a
        // reply while centred is told once, and a new silence centres again.
        Timeline{"RepliesAgainAndANewSilence",
                 50,
                 {{0, 'f', 0},
                  {40 * kMs, 'f', 0},
                  {60 * kMs, '.', '-'},
                  {89 * kMs, '.', '-'},
                  {90 * kMs, '.', 'C'},
                  {5000 * kMs, '.', '-'},
                  {5001 * kMs, 'f', 0},
                  {5002 * kMs, '.', 'R'},
                  {5003 * kMs, '.', '-'},
                  {5051 * kMs, '.', 'C'}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Failsafe, CentreAtIsTheLastReplysTimeOnUntilItCentres) {
  Failsafe failsafe(500);
  EXPECT_EQ(failsafe.CentreAt(), Failsafe::kNever) << "not watching before the first poll";
  failsafe.Begin(1000 * kMs);
  EXPECT_EQ(failsafe.CentreAt(), 1500 * kMs);
  failsafe.Begin(1200 * kMs);
  EXPECT_EQ(failsafe.CentreAt(), 1500 * kMs) << "a watch once begun goes on";
  failsafe.Fed(1300 * kMs);
  EXPECT_EQ(failsafe.CentreAt(), 1800 * kMs);
  EXPECT_EQ(failsafe.Look(1823 * kMs), Failsafe::Step::kCentre);
  EXPECT_EQ(failsafe.SinceReply(1823 * kMs), 523 * kMs);
  EXPECT_EQ(failsafe.CentreAt(), Failsafe::kNever) << "centred once";
}

TEST(Failsafe, BeforeItsWatchBeginsItNeverActs) {
  Failsafe failsafe(50);
  EXPECT_FALSE(failsafe.Watching());
  EXPECT_EQ(failsafe.Look(3600 * 1000 * kMs), Failsafe::Step::kNone);
}

TEST(Failsafe, OffItNeverActs) {
  Failsafe failsafe(0);
  EXPECT_FALSE(failsafe.On());
  failsafe.Begin(0);
  failsafe.Fed(10 * kMs);
  EXPECT_FALSE(failsafe.Watching());
  EXPECT_EQ(failsafe.Look(3600 * 1000 * kMs), Failsafe::Step::kNone);
  EXPECT_EQ(failsafe.CentreAt(), Failsafe::kNever);
}

}  // namespace
}  // namespace stickbridge
