// The one rule for a numbered port's name, which the dialogue, --port, the
// Linux port's device search and the Windows port list all read it by.
#include "serial/port_name.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace stickbridge {
namespace {

// One text and what both readers must make of it. 0 stands for a refusal, which is unambiguous
// because COM0 and 0 are refused as well.
struct NameCase {
  const char* name;
  const char* text;
  int comNumber;   // as a name, "COMn"
  int portNumber;  // as a number alone, "n"
};

// GoogleTest finds this overload by argument-dependent lookup and shows the case's name in a
// failure instead of the struct's bytes.
void PrintTo(const NameCase& each, std::ostream* out) { *out << each.name; }

class PortNameReading : public ::testing::TestWithParam<NameCase> {};

// Each text goes through both readers, so a COM name must be refused as a bare number and a bare
// number as a COM name.
TEST_P(PortNameReading, TakesTheNumberOrNothing) {
  EXPECT_EQ(ComNumber(GetParam().text), GetParam().comNumber);
  EXPECT_EQ(PortNumber(GetParam().text), GetParam().portNumber);
}

// 2147483647 is the largest 32-bit int; one more must give 0, not wrap round. COM00000000001 gives
// 0 although its value would fit, so the length counts too, while COM007 may keep its zeros. The
// lambda makes each name part of a test name, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Cases, PortNameReading,
                         ::testing::Values(NameCase{"Com", "COM1", 1, 0}, NameCase{"AnyCase", "cOm12", 12, 0},
                                           NameCase{"LeadingZeros", "COM007", 7, 0},
                                           NameCase{"Largest", "COM2147483647", 2147483647, 0},
                                           NameCase{"BeyondTheLargest", "COM2147483648", 0, 0},
                                           NameCase{"ElevenDigits", "COM00000000001", 0, 0},
                                           NameCase{"Zero", "COM0", 0, 0}, NameCase{"NoNumber", "COM", 0, 0},
                                           NameCase{"Space", "COM 1", 0, 0}, NameCase{"Sign", "COM+1", 0, 0},
                                           NameCase{"TrailingJunk", "COM1x", 0, 0}, NameCase{"OtherName", "LPT1", 0, 0},
                                           NameCase{"Path", "/dev/ttyACM0", 0, 0}, NameCase{"NumberAlone", "3", 0, 3},
                                           NameCase{"NumberWithZeros", "0042", 0, 42},
                                           NameCase{"LargestNumber", "2147483647", 0, 2147483647},
                                           NameCase{"NumberBeyond32Bits", "99999999999999999999", 0, 0},
                                           NameCase{"ZeroAlone", "0", 0, 0}, NameCase{"Empty", "", 0, 0}),
                         [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST(PortName, IsReadBackAsItsNumber) {
  EXPECT_EQ(ComName(3), "COM3");
  // Covers the step from one digit to two and the largest number, whose ten digits must still be
  // read back.
  for (const int number : {1, 9, 10, 255, 2147483647}) EXPECT_EQ(ComNumber(ComName(number)), number);
}

}  // namespace
}  // namespace stickbridge
