/*
 * Feeds an EscapeKeyDetector scripted terminal reads and checks its answer after each one. An ESC
 * byte may begin a key sequence, so it counts as the key only once the next read comes back empty.
 * Each case pairs its reads with one expected answer apiece and runs as its own test.
 */
#include "bridge/escape_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stickbridge {
namespace {

struct KeyCase {
  const char* name;
  std::vector<std::string> reads;  // what each key test reads from the terminal
  std::vector<bool> pressed;       // what each key test answers
};

class EscapeKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(EscapeKey, OnlyALoneEscapeIsTheKey) {
  // One detector takes all the reads of a case, because a trailing ESC has to be remembered
  // between calls.
  EscapeKeyDetector detector;
  std::vector<bool> answers;
  for (const std::string& read : GetParam().reads) {
    answers.push_back(detector.Take(reinterpret_cast<const unsigned char*>(read.data()), read.size()));
  }
  EXPECT_EQ(answers, GetParam().pressed);
}

// In UnfinishedSequence the empty read ends the cut-off sequence without a key press, so the next
// ESC starts afresh and is answered by the empty read after it.
INSTANTIATE_TEST_SUITE_P(
    Reads, EscapeKey,
    ::testing::Values(KeyCase{"LoneEscape", {"\x1b", ""}, {false, true}},
                      KeyCase{"EscapeAfterTyping", {"abc\x1b", ""}, {false, true}},
                      KeyCase{"NothingTyped", {"", "", ""}, {false, false, false}},
                      KeyCase{"OtherKeys", {"q", "\r", "\x7f"}, {false, false, false}},
                      KeyCase{"ArrowKey", {"\x1b[A", ""}, {false, false}},
                      KeyCase{"FunctionKeys", {"\x1bOP\x1b[15~\x1b[1;5C", ""}, {false, false}},
                      KeyCase{"AltWithAKey", {"\x1bx", ""}, {false, false}},
                      KeyCase{"SequenceSplitAcrossReads", {"\x1b", "[B", ""}, {false, false, false}},
                      KeyCase{"EscapeTwice", {"\x1b\x1b", ""}, {false, true}},
                      KeyCase{"EscapeAfterASequence", {"\x1b[A\x1b", ""}, {false, true}},
                      KeyCase{"UnfinishedSequence", {"\x1b[12", "", "\x1b", ""}, {false, false, false, true}},
                      KeyCase{"EscapeThenTyping", {"\x1b", "", "x"}, {false, true, false}}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace stickbridge
