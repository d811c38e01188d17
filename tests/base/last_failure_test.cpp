#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/system_error.h"

namespace stickbridge {
namespace {

// An owner of a LastFailure as the ports and drivers are: its one rule for
// a cause's words reads the owner's state when the cause is asked for, and
// counts how often it is made.
struct Owner {
  LastFailure failure;
  std::string subject = "COM1";
  mutable int made = 0;

  const SystemError& LastError() const {
    return failure.Cause([this](const char* call, long code) {
      ++made;
      return SystemError{call, subject, code, "error " + std::to_string(code)};
    });
  }
};

TEST(LastFailure, IsUnsetBeforeAnyFailure) {
  const Owner owner;
  EXPECT_FALSE(owner.LastError().IsSet());
  EXPECT_EQ(owner.made, 0);
}

// The cycle's failures cost only the note: the words are made once, when
// first asked for, from the owner as it is then, however often they are
// asked for after.
TEST(LastFailure, MakesANotedCauseOnceWhenFirstAskedFor) {
  Owner owner;
  for (int pass = 0; pass < 3; ++pass) owner.failure.Note("read", 5);
  EXPECT_EQ(owner.made, 0);
  owner.subject = "/dev/ttyACM0";

  const SystemError first = owner.LastError();
  const SystemError second = owner.LastError();

  EXPECT_EQ(owner.made, 1);
  EXPECT_EQ(first.call, "read");
  EXPECT_EQ(first.subject, "/dev/ttyACM0");
  EXPECT_EQ(first.code, 5);
  EXPECT_EQ(first.text, "error 5");
  EXPECT_EQ(second.text, first.text);
}

// Whichever way it was kept, noted for later words or made whole, the last
// failure is the cause, asked for in between or not.
struct Step {
  enum class Kind { kNote, kKeep, kAsk } kind;
  const char* call;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
  const char* lastCall;
  const char* lastText;
};

void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.name; }

class LastFailureOrder : public ::testing::TestWithParam<Sequence> {};

TEST_P(LastFailureOrder, TheLastFailureIsTheCause) {
  Owner owner;
  for (const Step& step : GetParam().steps) {
    if (step.kind == Step::Kind::kNote) owner.failure.Note(step.call, 7);
    if (step.kind == Step::Kind::kKeep) owner.failure.Keep({step.call, "made", 2, "kept whole", "a remedy"});
    if (step.kind == Step::Kind::kAsk) owner.LastError();
  }
  const SystemError& cause = owner.LastError();
  EXPECT_EQ(cause.call, GetParam().lastCall);
  EXPECT_EQ(cause.text, GetParam().lastText);
}

constexpr Step::Kind kNote = Step::Kind::kNote;
constexpr Step::Kind kKeep = Step::Kind::kKeep;
constexpr Step::Kind kAsk = Step::Kind::kAsk;

INSTANTIATE_TEST_SUITE_P(
    Steps, LastFailureOrder,
    ::testing::Values(Sequence{"KeptAfterNoted", {{kNote, "read"}, {kKeep, "open"}}, "open", "kept whole"},
                      Sequence{"NotedAfterKept", {{kKeep, "open"}, {kNote, "read"}}, "read", "error 7"},
                      Sequence{"NotedAfterAsked", {{kNote, "read"}, {kAsk, ""}, {kNote, "write"}}, "write", "error 7"},
                      Sequence{"KeptAfterAsked", {{kNote, "read"}, {kAsk, ""}, {kKeep, "open"}}, "open", "kept whole"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stickbridge
