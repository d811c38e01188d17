// Hostile answers to the start-up questions: lines as long as an answer's
// bound and longer, NUL and 0xFF bytes, numbers of a hundred digits, and the
// input ending at each prompt. Each case is checked twice: the settings the dialogue makes of
// it, and the real binary fed it on its standard input, which must ask all
// three questions, carry on to its end and exit with 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

#include "bridge/dialogue.h"
#include "tests/support/expected_text.h"
#include "tests/support/program.h"
#include "tests/support/scripted_console.h"

namespace stickbridge::testing {
namespace {

// Without /dev/uinput the run ends at the joystick driver, so the port and
// device chosen do not show in the binary's output; the in-process half of
// each case checks them.

struct Hostile {
  const char* name;
  std::function<std::string()> input;
  const char* portName;
  std::int32_t deviceId;
  bool disableLogging;
};

void PrintTo(const Hostile& hostile, std::ostream* out) { *out << hostile.name; }

// A literal with NULs in it, all of it.
template <std::size_t N>
std::string Text(const char (&bytes)[N]) {
  return std::string(bytes, N - 1);
}

const Hostile kHostile[] = {
    {"LetterLineAsLongAsTheBound", [] { return std::string(kLongestAnswerLine, 'x') + "\n2\n\n"; }, "COM3", 2, false},
    // Past the bound the answer ends, and the rest of the line is the next.
    {"LetterLinePastTheBound", [] { return std::string(kLongestAnswerLine, 'x') + "4\n2\n"; }, "COM3", 4, true},
    {"BlanksUpToTheBoundBeforeANumber", [] { return "\n" + std::string(kAnswerBytes - 1, ' ') + "5\n1\n"; }, "COM3", 5,
     true},
    {"NulAndFFBytes",
     [] {
       return Text(
           "\0"
           "5\n\xff"
           "5\n5\0\xff\n");
     },
     "COM3", 1, true},
    {"OnlyNulAndFFLines", [] { return Text("\0\n\xff\xff\n\0\xff\0\n"); }, "COM3", 1, false},
    {"HundredDigitNegativeNumbers",
     [] { return "-" + std::string(100, '9') + "\n-1" + std::string(99, '0') + "\n" + std::string(100, '7') + "\n"; },
     "COM3", 1, true},
    {"HundredDigitNumbersSaturate",
     [] { return std::string(100, '9') + "\n" + std::string(100, '8') + "\n" + std::string(100, '0') + "\n"; },
     "COM2147483647", 2147483647, false},
    {"EndOfInputAtTheFirstPrompt", [] { return std::string(); }, "COM3", 1, false},
    {"EndOfInputAtTheSecondPrompt", [] { return std::string("4\n"); }, "COM4", 1, false},
    {"EndOfInputAtTheThirdPrompt", [] { return std::string("4\n2\n"); }, "COM4", 2, false},
    // The last read met the end of input, so the third question reads its
    // text again.
    {"EndOfInputInTheSecondAnswer", [] { return std::string("4\n2"); }, "COM4", 2, true},
};

class HostileDialogue : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileDialogue, GivesTheSettingsOfTheRules) {
  std::istringstream input(GetParam().input());
  ScriptedConsole console;

  RunSettings settings;
  AskSettings(input, console, settings);

  EXPECT_EQ(settings.portName, GetParam().portName);
  EXPECT_EQ(settings.deviceId, GetParam().deviceId);
  EXPECT_EQ(settings.disableLogging, GetParam().disableLogging);
  EXPECT_EQ(console.transcript, kPrompts);
}

TEST_P(HostileDialogue, TheBinaryAsksEveryQuestionAndExitsWithZero) {
  if (access("/dev/uinput", R_OK | W_OK) == 0) GTEST_SKIP() << "this machine has uinput, so a run would start";
  Program program;
  program.Type(GetParam().input());
  program.CloseInput();

  EXPECT_EQ(program.ReadAll(), kPrompts + kRunWithoutUinput + "\n");
  EXPECT_EQ(program.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Inputs, HostileDialogue, ::testing::ValuesIn(kHostile),
                         [](const ::testing::TestParamInfo<Hostile>& info) { return info.param.name; });

}  // namespace
}  // namespace stickbridge::testing
