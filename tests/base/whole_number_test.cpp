// The one reading of an exact whole number, which --device, --failsafe and
// a port's number all take.
#include "base/whole_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace stickbridge {
namespace {

// A refused text expects -1 in number, so a row checks both the answer and that a refusal leaves
// the caller's variable alone.
struct NumberCase {
  const char* name;
  const char* text;
  bool read;
  std::int32_t number;  // what it reads as; -1, untouched, when it is none
};

// Without it googletest would print a failing case as the raw bytes of the struct.
void PrintTo(const NumberCase& each, std::ostream* out) { *out << each.name; }

class WholeNumberReading : public ::testing::TestWithParam<NumberCase> {};

TEST_P(WholeNumberReading, TakesDecimalDigitsUpToThirtyTwoBitsOrNothing) {
  // No accepted text can give -1, since a sign is refused, so finding it afterwards proves nothing
  // was written.
  std::int32_t number = -1;
  EXPECT_EQ(ReadWholeNumber(GetParam().text, number), GetParam().read);
  EXPECT_EQ(number, GetParam().number);
}

// Length and value are limited apart: 0000000042 has ten digits and reads as 42, while 00000000001
// is refused for its eleventh digit though it is worth only 1. 2147483648 has ten digits too, so
// only its value can rule it out.
INSTANTIATE_TEST_SUITE_P(Cases, WholeNumberReading,
                         ::testing::Values(NumberCase{"Zero", "0", true, 0}, NumberCase{"Digits", "500", true, 500},
                                           NumberCase{"TenDigitsWithZeros", "0000000042", true, 42},
                                           NumberCase{"Largest", "2147483647", true, 2147483647},
                                           NumberCase{"BeyondTheLargest", "2147483648", false, -1},
                                           NumberCase{"ElevenDigits", "00000000001", false, -1},
                                           NumberCase{"Empty", "", false, -1}, NumberCase{"Sign", "+1", false, -1},
                                           NumberCase{"Minus", "-1", false, -1}, NumberCase{"Space", " 1", false, -1},
                                           NumberCase{"TrailingJunk", "1x", false, -1}),
                         [](const ::testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stickbridge
