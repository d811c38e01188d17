/*
 * Runs the program where /dev/uinput cannot be opened for reading and writing, and compares its
 * whole output and exit status, first with the answers typed ahead, then prompt by prompt.
 */
#include "tests/support/program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/expected_text.h"

namespace {

using stickbridge::testing::kPortPrompt;
using stickbridge::testing::kPrompts;
using stickbridge::testing::kRunWithoutUinput;
using stickbridge::testing::Program;

class ProgramWithoutUinput : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (access("/dev/uinput", R_OK | W_OK) == 0) GTEST_SKIP() << "this machine has uinput";
  }
};

TEST_P(ProgramWithoutUinput, ReportsTheMissingDriverAndExitsCleanly) {
  Program program;
  program.Type(GetParam());
  // The closing pause lasts until the input ends, so this must come before ReadAll.
  program.CloseInput();
  EXPECT_EQ(program.ReadAll(), kPrompts + kRunWithoutUinput + "\n");
  EXPECT_EQ(program.Wait(), 0);
}

// Each input must give the same text, from none at all to a number too big for 64 bits.
INSTANTIATE_TEST_SUITE_P(Answers, ProgramWithoutUinput,
                         ::testing::Values("\n\n\n", "", "5\n2\n1\n", "99999999999999999999\n-1\nx", "\x1b\x1b\n"));

TEST(ProgramConsole, EachLineIsOutAsItIsPrintedAndPauseWaitsForTheInputsEnd) {
  if (access("/dev/uinput", R_OK | W_OK) == 0) GTEST_SKIP() << "this machine has uinput";
  Program program;
  EXPECT_EQ(program.ReadUntil("(default COM \"3\"): "), kPortPrompt);
  program.Type("4\n");
  program.ReadUntil("(default \"1\"): ");
  program.Type("2\n");
  program.ReadUntil("(default \"0\"): ");
  program.Type("1\n");
  // The text returned runs from the program's start, so it includes the prompts already read.
  EXPECT_EQ(program.ReadUntil(". . . "), kPrompts + kRunWithoutUinput);

  // Leaves time for a pause that does not wait to exit, which Running would then show.
  usleep(100 * 1000);
  EXPECT_TRUE(program.Running()) << "pause must wait while the input is open";
  program.CloseInput();
  EXPECT_EQ(program.ReadAll(), kPrompts + kRunWithoutUinput + "\n");
  EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
