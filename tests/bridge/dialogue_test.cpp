#include "bridge/dialogue.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tests/support/expected_text.h"
#include "tests/support/scripted_console.h"

namespace stickbridge {
namespace {

struct DialogueCase {
  const char* input;
  const char* portName;
  int deviceId;
  bool disableLogging;
};

class DialogueTest : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(DialogueTest, AnswersBecomeSettings) {
  const DialogueCase& c = GetParam();
  std::istringstream input(c.input);
  testing::ScriptedConsole console;

  const BridgeSettings settings = AskSettings(input, console);

  EXPECT_STREQ(settings.portName, c.portName);
  EXPECT_EQ(settings.deviceId, c.deviceId);
  EXPECT_EQ(settings.disableLogging, c.disableLogging);
  EXPECT_EQ(console.transcript, testing::kPrompts);
}

INSTANTIATE_TEST_SUITE_P(Defaults, DialogueTest,
                         ::testing::Values(DialogueCase{"\n\n\n", "COM3", 1, false},
                                           DialogueCase{"0\n0\n0\n", "COM3", 1, false},
                                           DialogueCase{"-4\n-1\nx\n", "COM3", 1, false},
                                           DialogueCase{"abc\n\n\n", "COM3", 1, false},
                                           DialogueCase{"", "COM3", 1, false}));

INSTANTIATE_TEST_SUITE_P(AtoiReading, DialogueTest,
                         ::testing::Values(DialogueCase{"12abc\n2\n1\n", "COM12", 2, true},
                                           DialogueCase{" 7\n\t+5\n2\n", "COM7", 5, true},
                                           DialogueCase{"1\n1\n-1\n", "COM1", 1, true},
                                           DialogueCase{"4 5\n3x\n0x1\n", "COM4", 3, false},
                                           DialogueCase{"\v\f\r9\n- 5\n+-1\n", "COM9", 1, false},
                                           DialogueCase{"COM5\n16\n 1\n", "COM3", 16, true}));

// The same text holds every answer, so once the input has ended the later
// questions read again whatever the last read left in it.
INSTANTIATE_TEST_SUITE_P(EndOfInput, DialogueTest,
                         ::testing::Values(DialogueCase{"7", "COM7", 7, true}, DialogueCase{"7\n", "COM7", 1, false},
                                           DialogueCase{"5\n2", "COM5", 2, true},
                                           DialogueCase{"5\n2\n", "COM5", 2, false},
                                           DialogueCase{"5\n0", "COM5", 1, false}));

// atoi is undefined beyond the 32-bit range; the answer saturates there and
// then takes the usual defaults.
INSTANTIATE_TEST_SUITE_P(
    BeyondThirtyTwoBits, DialogueTest,
    ::testing::Values(DialogueCase{"2147483647\n2147483647\n0\n", "COM2147483647", 2147483647, false},
                      DialogueCase{"2147483648\n99999999999999999999999\n0\n", "COM2147483647", 2147483647, false},
                      DialogueCase{"-2147483649\n-99999999999999999999\n99999999999\n", "COM3", 1, true},
                      DialogueCase{"000000000000000000000000000000042\n4294967297\n-4294967296\n", "COM42", 2147483647,
                                   true}));

struct ParseCase {
  const char* text;
  std::int32_t value;
};

class ParseAnswerTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseAnswerTest, ReadsLikeAtoiAndSaturates) { EXPECT_EQ(ParseAnswer(GetParam().text), GetParam().value); }

INSTANTIATE_TEST_SUITE_P(Values, ParseAnswerTest,
                         ::testing::Values(ParseCase{"", 0}, ParseCase{"  -12x", -12}, ParseCase{"+0", 0},
                                           ParseCase{"-", 0}, ParseCase{"--1", 0}, ParseCase{"1 2", 1},
                                           ParseCase{"-2147483648", INT32_MIN}, ParseCase{"-2147483649", INT32_MIN},
                                           ParseCase{"18446744073709551617", INT32_MAX}, ParseCase{"\xff\x01\x39", 0}));

TEST(DialogueHostileInput, VeryLongLinesAndBinaryBytes) {
  std::string input(1 << 20, '9');
  input += "\n";
  input += std::string("\0\x1b\xff\n", 4);
  input += std::string(100000, ' ') + "6\n";
  std::istringstream stream(input);
  testing::ScriptedConsole console;

  const BridgeSettings settings = AskSettings(stream, console);

  EXPECT_STREQ(settings.portName, "COM2147483647");
  EXPECT_EQ(settings.deviceId, 1);
  EXPECT_TRUE(settings.disableLogging);
}

}  // namespace
}  // namespace stickbridge
