// The command line's --trace: the file's path, taken as it is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/options.h"

namespace stickbridge {
namespace {

// Puts a program name ahead of the case's arguments, as argv has it, so the first real one stands
// at index 1. Taken by value, the list can grow without changing the case's own.
CommandLine Parse(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "stickbridge");
  return ParseCommandLine(static_cast<int>(arguments.size()), arguments.data(), true);
}

// A row sets either path or error and leaves the other null; a null error marks a run, whose path
// is empty when no trace is asked for.
struct TraceCase {
  const char* name;
  std::vector<const char*> arguments;
  const char* path;   // for a run
  const char* error;  // for a usage error
};
void PrintTo(const TraceCase& c, std::ostream* out) { *out << c.name; }

class TraceOption : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceOption, GivesTheRunItsFileOrIsAUsageError) {
  const TraceCase& c = GetParam();
  const CommandLine line = Parse(c.arguments);
  // Returns before the path is compared, as it is null in these rows.
  if (c.error != nullptr) {
    EXPECT_EQ(line.action, CommandLine::Action::kUsageError);
    EXPECT_EQ(line.error, c.error);
    return;
  }
  ASSERT_EQ(line.action, CommandLine::Action::kRun) << line.error;
  EXPECT_EQ(line.tracePath, c.path);
}

constexpr char kNeedsAFile[] = "--trace needs a value: the path of the file to trace the run to";

// Names become test names, so googletest needs them unique. In AnOptionForAFile, -q is not taken
// as the path: the error is the same as with no value.
const TraceCase kTraceCases[] = {
    {"None", {"-p", "1"}, "", nullptr},
    {"AFile", {"--trace", "pass.log"}, "pass.log", nullptr},
    {"AFileAfterEquals", {"--trace=/tmp/a trace"}, "/tmp/a trace", nullptr},
    {"WithTheOtherOptions", {"-q", "--trace", "t", "--view", "-p", "2"}, "t", nullptr},
    {"NoFile", {"--trace"}, nullptr, kNeedsAFile},
    {"AnEmptyFile", {"--trace="}, nullptr, kNeedsAFile},
    {"AnOptionForAFile", {"--trace", "-q"}, nullptr, kNeedsAFile},
    {"Twice", {"--trace", "a", "--trace", "b"}, nullptr, "--trace is given more than once"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TraceOption, ::testing::ValuesIn(kTraceCases),
                         [](const ::testing::TestParamInfo<TraceCase>& info) { return info.param.name; });

// Giving only --trace leaves askSettings true.
TEST(TraceOption, LeavesTheSettingsToBeAskedFor) { EXPECT_TRUE(Parse({"--trace", "t"}).askSettings); }

TEST(TraceOption, UsageNamesIt) { EXPECT_NE(std::string(UsageText()).find("--trace FILE"), std::string::npos); }

}  // namespace
}  // namespace stickbridge
