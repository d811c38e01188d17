// The command line's options for the live view, the failsafe and the
// driver's whole axis range.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/options.h"

namespace stickbridge {
namespace {

using LiveView = RunSettings::LiveView;

// The cases list only options, so a program name is put in front to fill argv[0]. The vector is
// taken by value, which keeps that insert out of the case tables. No null pointer ends the array,
// so the parser has to go by the count.
CommandLine Parse(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "stickbridge");
  return ParseCommandLine(static_cast<int>(arguments.size()), arguments.data(), true);
}

struct MonitorCase {
  const char* name;
  std::vector<const char*> arguments;
  LiveView view;
  int failsafeMilliseconds;
  bool fullRange;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// MonitorCase. A failure then shows the case's name instead of the struct's raw bytes.
void PrintTo(const MonitorCase& c, std::ostream* out) { *out << c.name; }

class MonitorOptions : public ::testing::TestWithParam<MonitorCase> {};

TEST_P(MonitorOptions, BecomeTheRunsOptions) {
  const MonitorCase& c = GetParam();
  const CommandLine line = Parse(c.arguments);
  // Ends the test on a refused line and prints the parser's error, so settings are compared only
  // after a successful parse.
  ASSERT_EQ(line.action, CommandLine::Action::kRun) << line.error;
  EXPECT_EQ(line.settings.view, c.view);
  EXPECT_EQ(line.settings.failsafeMilliseconds, c.failsafeMilliseconds);
  EXPECT_EQ(line.settings.fullRange, c.fullRange);
}

// Without the option the failsafe is 0, and without a value it is 500. 50 and 60000 are the ends
// of the accepted range; their neighbours 49 and 60001 are in kRefusedCases.
const MonitorCase kMonitorCases[] = {
    {"NoneOfThem", {"-p", "1"}, LiveView::kOff, 0, false},
    {"View", {"--view"}, LiveView::kInPlace, 0, false},
    {"FailsafeOfItsDefault", {"--failsafe"}, LiveView::kOff, 500, false},
    {"FailsafeOfAGivenTime", {"--failsafe=1500"}, LiveView::kOff, 1500, false},
    {"ShortestFailsafe", {"--failsafe=50"}, LiveView::kOff, 50, false},
    {"LongestFailsafe", {"--failsafe=60000"}, LiveView::kOff, 60000, false},
    {"FullRange", {"--full-range"}, LiveView::kOff, 0, true},
    {"AllTogether", {"--view", "--failsafe", "--full-range", "-q"}, LiveView::kInPlace, 500, true},
};

// The name becomes part of the test's name, as in Cases/MonitorOptions.BecomeTheRunsOptions/View,
// so it must be unique within the table and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(Cases, MonitorOptions, ::testing::ValuesIn(kMonitorCases),
                         [](const ::testing::TestParamInfo<MonitorCase>& info) { return info.param.name; });

TEST(MonitorOptions, SettingsAreStillAskedForWithOnlyTheseGiven) {
  EXPECT_TRUE(Parse({"--view", "--failsafe", "--full-range"}).askSettings);
}

struct RefusedCase {
  const char* name;
  std::vector<const char*> arguments;
  const char* error;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedMonitorOptions : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedMonitorOptions, AreUsageErrors) {
  const CommandLine line = Parse(GetParam().arguments);
  EXPECT_EQ(line.action, CommandLine::Action::kUsageError);
  EXPECT_EQ(line.error, GetParam().error);
}

// The argument must be a string literal, because the compiler joins it to its neighbours:
// NO_TIME("1s") expects the message to quote "1s" whole, unit included.
#define NO_TIME(text) "--failsafe: \"" text "\" is no time: give milliseconds from 50 to 60000"

const RefusedCase kRefusedCases[] = {
    {"FailsafeTooShort", {"--failsafe=49"}, NO_TIME("49")},
    {"FailsafeTooLong", {"--failsafe=60001"}, NO_TIME("60001")},
    {"FailsafeNoNumber", {"--failsafe=soon"}, NO_TIME("soon")},
    {"FailsafeInSeconds", {"--failsafe=1s"}, NO_TIME("1s")},
    {"ValueForView", {"--view=1"}, "--view takes no value"},
    {"ValueForFullRange", {"--full-range=no"}, "--full-range takes no value"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedMonitorOptions, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(MonitorOptions, UsageNamesThem) {
  const std::string usage = UsageText();
  for (const char* option : {"--view", "--failsafe[=MS]", "--full-range"}) {
    // The search is for plain text, so the brackets in "--failsafe[=MS]" must appear in the usage
    // as written. A missing option is named and the loop goes on to the rest.
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace stickbridge
