#include "bridge/dialogue.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>
#include <utility>

#include "tests/support/expected_text.h"
#include "tests/support/scripted_console.h"

namespace stickbridge {
namespace {

// The raw input for all three questions, followed by the settings it must produce.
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

  RunSettings settings;
  AskSettings(input, console, settings);

  EXPECT_EQ(settings.portName, c.portName);
  EXPECT_EQ(settings.deviceId, c.deviceId);
  EXPECT_EQ(settings.disableLogging, c.disableLogging);
  EXPECT_EQ(console.transcript, testing::kPrompts);
}

// The dialogue sets its three and leaves what the options set as it was,
// so that a command line's --view or --failsafe holds with its answers.
TEST(Dialogue, TheAnswersLeaveTheOptionsSettingsAsTheyWere) {
  std::istringstream input("5\n2\n1\n");
  testing::ScriptedConsole console;
  RunSettings settings;
  settings.waitForPort = true;
  settings.view = RunSettings::LiveView::kInPlace;
  settings.failsafeMilliseconds = 700;
  settings.fullRange = true;

  AskSettings(input, console, settings);

  EXPECT_EQ(settings.portName, "COM5");
  EXPECT_EQ(settings.deviceId, 2);
  EXPECT_TRUE(settings.disableLogging);
  EXPECT_TRUE(settings.waitForPort);
  EXPECT_EQ(settings.view, RunSettings::LiveView::kInPlace);
  EXPECT_EQ(settings.failsafeMilliseconds, 700);
  EXPECT_TRUE(settings.fullRange);
}

// Text that isn't a number reads as 0, so it ends in the same defaults as an empty line, a zero or
// a negative number.
INSTANTIATE_TEST_SUITE_P(Defaults, DialogueTest,
                         ::testing::Values(DialogueCase{"\n\n\n", "COM3", 1, false},
                                           DialogueCase{"0\n0\n0\n", "COM3", 1, false},
                                           DialogueCase{"-4\n-1\nx\n", "COM3", 1, false},
                                           DialogueCase{"abc\n\n\n", "COM3", 1, false},
                                           DialogueCase{"", "COM3", 1, false}));

// Reading stops at the first character that can't continue the number: "4 5" is 4, "3x" is 3, and
// "0x1" is 0 because no hex prefix is known. White space may come before the sign but not after
// it, so "- 5" is 0 and the device becomes 1.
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

// 18446744073709551617 is 2^64 + 1, which would wrap to 1 in a 64-bit sum, so saturation must act
// before the sum overflows. In the last case 0x39 is the digit 9, but the bytes before it are
// neither white space nor a sign, so the result is 0.
INSTANTIATE_TEST_SUITE_P(Values, ParseAnswerTest,
                         ::testing::Values(ParseCase{"", 0}, ParseCase{"  -12x", -12}, ParseCase{"+0", 0},
                                           ParseCase{"-", 0}, ParseCase{"--1", 0}, ParseCase{"1 2", 1},
                                           ParseCase{"-2147483648", INT32_MIN}, ParseCase{"-2147483649", INT32_MIN},
                                           ParseCase{"18446744073709551617", INT32_MAX}, ParseCase{"\xff\x01\x39", 0}));

TEST(DialogueHostileInput, VeryLongLinesAndBinaryBytes) {
  std::string input(kLongestAnswerLine, '9');
  input += "\n";
  input += std::string("\0\x1b\xff\n", 4);
  input += std::string(kAnswerBytes - 1, ' ') + "6" + std::string(kLongestAnswerLine - kAnswerBytes, ' ') + "\n";
  std::istringstream stream(input);
  testing::ScriptedConsole console;

  RunSettings settings;
  AskSettings(stream, console, settings);

  EXPECT_EQ(settings.portName, "COM2147483647");
  EXPECT_EQ(settings.deviceId, 1);
  EXPECT_TRUE(settings.disableLogging);
}

// Each answer is kept only as far as a number can use it, which must read
// every line as the whole line would: white space, signs and leading zeros
// of any length before the number, and anything after it.
class DialogueKeepsWhatTheNumberUses : public ::testing::TestWithParam<std::string> {};

TEST_P(DialogueKeepsWhatTheNumberUses, ReadsAsTheWholeLineWould) {
  const std::string& answer = GetParam();
  std::istringstream input(answer + "\n" + answer + "\n" + answer + "\n");
  testing::ScriptedConsole console;
  RunSettings settings;
  AskSettings(input, console, settings);

  std::int32_t port = ParseAnswer(answer);
  std::int32_t device = port;
  if (port < 1) port = 3;
  if (device < 1) device = 1;
  EXPECT_EQ(settings.portName, "COM" + std::to_string(port));
  EXPECT_EQ(settings.deviceId, device);
  EXPECT_EQ(settings.disableLogging, ParseAnswer(answer) != 0);
}

// Long runs of zeros or spaces catch a cut made by length alone: 80 zeros before 42 would then
// read as 0. Two literals are split before the 5 because the escape would otherwise swallow that
// digit.
INSTANTIATE_TEST_SUITE_P(Answers, DialogueKeepsWhatTheNumberUses,
                         ::testing::Values("0 5", "00x", "-0005x", "+-5", "- 5", "0", "-0", "000",
                                           std::string(80, '0') + "42", "-" + std::string(80, '0') + "7",
                                           " \t" + std::string(40, '0') + "12345678901234567890",
                                           std::string(40, ' ') + "+" + std::string(40, '0') + "9 9",
                                           "7" + std::string(100, '0'),
                                           std::string("0\0"
                                                       "5",
                                                       3),
                                           std::string(50, '0') + "\xff"
                                                                  "5"));

// A line as long as the input cares to make it takes no memory and ends
// each answer at its bound: a line of 128 MB without a break gives three
// answers of kLongestAnswerLine bytes each, and the rest is never read.
class EndlessLine : public std::streambuf {
 public:
  // One block of 64 KiB is handed out again and again, so a line of 128 MB costs the test hardly
  // any memory.
  EndlessLine(std::size_t length, std::string after) : left_(length), after_(std::move(after)) {
    chunk_.assign(1 << 16, 'x');
  }
  // How many bytes the reader has taken so far.
  std::size_t Taken() const { return given_ - static_cast<std::size_t>(egptr() - gptr()); }

 protected:
  // The stream calls this once the current block is used up. The long line comes first, then the
  // closing text a single time, then the end of input.
  int_type underflow() override {
    if (left_ > 0) {
      const std::size_t count = left_ < chunk_.size() ? left_ : chunk_.size();
      left_ -= count;
      return Give(chunk_.data(), count);
    }
    if (!afterGiven_) {
      afterGiven_ = true;
      return Give(after_.data(), after_.size());
    }
    return traits_type::eof();
  }

 private:
  // Returns the first byte without consuming it, as underflow must, so count has to be at least 1.
  // The block isn't copied, which is why both texts live in members.
  int_type Give(char* bytes, std::size_t count) {
    given_ += count;
    setg(bytes, bytes, bytes + count);
    return traits_type::to_int_type(bytes[0]);
  }

  std::size_t left_;
  std::string after_;
  std::string chunk_;
  std::size_t given_ = 0;
  bool afterGiven_ = false;
};

TEST(DialogueHostileInput, AnEndlessLineEndsEachAnswerAtItsBound) {
  const std::size_t length = std::size_t{128} << 20;
  EndlessLine source(length, "\n2\n1\n");
  std::istream input(&source);
  testing::ScriptedConsole console;

  RunSettings settings;
  AskSettings(input, console, settings);

  EXPECT_EQ(settings.portName, "COM3");
  EXPECT_EQ(settings.deviceId, 1);
  EXPECT_FALSE(settings.disableLogging);
  EXPECT_EQ(source.Taken(), 3 * kLongestAnswerLine) << "bytes read for three answers";
  EXPECT_EQ(console.transcript, testing::kPrompts);
}

// A line just within the bound is one answer however it ends; one byte more
// starts the next answer.
TEST(DialogueHostileInput, ALineLongerThanTheBoundEndsItsAnswerThere) {
  std::istringstream within(std::string(kLongestAnswerLine, 'x') + "\n4\n2\n");
  std::istringstream beyond(std::string(kLongestAnswerLine, 'x') + "4\n2\n");
  testing::ScriptedConsole console;

  RunSettings one;
  AskSettings(within, console, one);
  RunSettings other;
  AskSettings(beyond, console, other);

  EXPECT_EQ(one.portName, "COM3");
  EXPECT_EQ(one.deviceId, 4);
  EXPECT_TRUE(one.disableLogging);
  EXPECT_EQ(other.portName, "COM3");
  EXPECT_EQ(other.deviceId, 4);
  EXPECT_TRUE(other.disableLogging);
}

}  // namespace
}  // namespace stickbridge
