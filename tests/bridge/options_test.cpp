/*
 * Checks how a command line becomes either a run's settings or a one-line reason for refusing it,
 * and that the usage and version texts agree with the parser. Two tables of rows drive most of it:
 * each row is handed to a parameterised test, passes through one helper that builds the argument
 * list, and is compared field by field with what the parser returned. Plain tests then cover the
 * printed texts. Nothing is shared between tests but constant tables, so they can run in any
 * order.
 */
#include "bridge/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace stickbridge {
namespace {

using Action = CommandLine::Action;

// Takes the vector by value, so putting the program name in front leaves the row's own list
// unchanged.
CommandLine Parse(std::vector<const char*> arguments, bool portPathsAllowed = true) {
  arguments.insert(arguments.begin(), "stickbridge");
  // The count includes the program name. No null pointer follows the last argument, so the parser
  // has to stop by the count: for "-p" alone it gets 2 and must not look for a value at index 2.
  return ParseCommandLine(static_cast<int>(arguments.size()), arguments.data(), portPathsAllowed);
}

struct Accepted {
  const char* name;
  std::vector<const char*> arguments;
  Action action;
  // True as long as none of port, device or quiet is given, which is why the help, version and
  // port list rows have it true as well.
  bool askSettings;
  // The name after parsing, not the argument as typed: "007" becomes "COM7" and "com2" becomes
  // "COM2", while a device path is kept as it is.
  const char* portName;
  int deviceId;
  bool disableLogging;
  // Runs opposite to its option: true by default, and --no-pause makes it false.
  bool pauseAtEnd;
  bool waitForPort;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failure would show the row as raw bytes.
void PrintTo(const Accepted& accepted, std::ostream* out) { *out << accepted.name; }

class AcceptedCommandLine : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedCommandLine, BecomesTheRunsSettings) {
  const Accepted& expected = GetParam();
  const CommandLine line = Parse(expected.arguments);
  EXPECT_EQ(line.action, expected.action);
  // An accepted line must leave the reason empty. These are EXPECT checks, so one run shows every
  // field that differs.
  EXPECT_EQ(line.error, "");
  EXPECT_EQ(line.askSettings, expected.askSettings);
  EXPECT_EQ(line.settings.portName, expected.portName);
  EXPECT_EQ(line.settings.deviceId, expected.deviceId);
  EXPECT_EQ(line.settings.disableLogging, expected.disableLogging);
  EXPECT_EQ(line.pauseAtEnd, expected.pauseAtEnd);
  EXPECT_EQ(line.settings.waitForPort, expected.waitForPort);
}

// Settings not given take the dialogue's defaults: COM3, device 1, logging on.
const Accepted kAccepted[] = {
    {"NoArguments", {}, Action::kRun, true, "COM3", 1, false, true, false},
    {"PortNumber", {"-p", "1"}, Action::kRun, false, "COM1", 1, false, true, false},
    {"PortNumberWithZeros", {"--port", "007"}, Action::kRun, false, "COM7", 1, false, true, false},
    {"ComName", {"--port=COM12"}, Action::kRun, false, "COM12", 1, false, true, false},
    {"ComNameInLowerCase", {"-p", "com2"}, Action::kRun, false, "COM2", 1, false, true, false},
    {"LargestPort", {"-p", "2147483647"}, Action::kRun, false, "COM2147483647", 1, false, true, false},
    {"DevicePath", {"-p", "/dev/ttyACM0"}, Action::kRun, false, "/dev/ttyACM0", 1, false, true, false},
    {"StableDevicePath",
     {"-p", "/dev/serial/by-id/usb-Maker_Stick-if00"},
     Action::kRun,
     false,
     "/dev/serial/by-id/usb-Maker_Stick-if00",
     1,
     false,
     true,
     false},
    {"DeviceAlone", {"-d", "16"}, Action::kRun, false, "COM3", 16, false, true, false},
    {"QuietAlone", {"-q"}, Action::kRun, false, "COM3", 1, true, true, false},
    {"NoPauseAloneStillAsks", {"--no-pause"}, Action::kRun, true, "COM3", 1, false, false, false},
    {"WaitAloneStillAsks", {"-w"}, Action::kRun, true, "COM3", 1, false, true, true},
    {"AsAUserServiceRuns",
     {"--port", "/dev/ttyUSB0", "--quiet", "--no-pause", "--wait"},
     Action::kRun,
     false,
     "/dev/ttyUSB0",
     1,
     true,
     false,
     true},
    {"ShortFlagsTogether", {"-qw", "-d2", "-p4"}, Action::kRun, false, "COM4", 2, true, true, true},
    {"ListPorts", {"-l"}, Action::kListPorts, true, "COM3", 1, false, true, false},
    {"Help", {"--help"}, Action::kHelp, true, "COM3", 1, false, true, false},
    {"HelpBeforeVersion", {"-V", "-h"}, Action::kHelp, true, "COM3", 1, false, true, false},
    {"Version", {"-V"}, Action::kVersion, true, "COM3", 1, false, true, false},
};

// The row's name becomes the end of the test's name, so it must be unique in the table and hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, AcceptedCommandLine, ::testing::ValuesIn(kAccepted),
                         [](const ::testing::TestParamInfo<Accepted>& info) { return info.param.name; });

struct Refused {
  const char* name;
  std::vector<const char*> arguments;
  // False stands for a platform where ports have no paths. It changes more than the check of the
  // port's value: "/port" is then reported as an unknown option, and the hint for a bad port no
  // longer offers a device path.
  bool portPathsAllowed;
  const char* error;
};

void PrintTo(const Refused& refused, std::ostream* out) { *out << refused.name; }

class RefusedCommandLine : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedCommandLine, IsAUsageErrorWithItsReason) {
  const Refused& expected = GetParam();
  const CommandLine line = Parse(expected.arguments, expected.portPathsAllowed);
  EXPECT_EQ(line.action, Action::kUsageError);
  EXPECT_EQ(line.error, expected.error);
  // The comparison above would pass if the table and the parser both gained a line break; this
  // check would not.
  EXPECT_EQ(line.error.find('\n'), std::string::npos) << "a reason is one line";
}

// The argument must be a string literal, because the pieces are joined at compile time. The text
// ends with the device path hint, so it fits only rows that allow paths; the row that doesn't
// spells out its shorter message.
#define NO_PORT(text) "--port: \"" text "\" is no port: give n or COMn, n from 1 to 2147483647, or a device path"
// Names the long option even when the row used -d.
#define NO_DEVICE(text) "--device: \"" text "\" is no joystick device: give a number from 1 to 16"

// The large numbers guard against narrowing: 2147483648 is one past the largest 32-bit signed
// value, and 4294967297 is 2^32 + 1, which cut to 32 bits would be 1, a valid device.
const Refused kRefused[] = {
    {"UnknownOption", {"--colour"}, true, "unknown option \"--colour\""},
    {"UnknownShortOption", {"-x", "-q"}, true, "unknown option \"-x\""},
    {"StrayArgument", {"-q", "COM3"}, true, "unexpected argument \"COM3\": stickbridge takes options only"},
    {"StrayArgumentsAndAnEnd", {"1", "-p", "--"}, true, "unexpected argument \"1\": stickbridge takes options only"},
    {"OptionAfterTheEnd", {"-q", "--", "-p", "3"}, true, "unexpected argument \"-p\": stickbridge takes options only"},
    {"EndAlone", {"--"}, true, "unexpected argument \"--\": stickbridge takes options only"},
    {"SlashOptionWhereNoPortIsAPath", {"/port"}, false, "unknown option \"/port\": options begin with -"},
    {"StrayPath", {"-q", "/dev/ttyACM0"}, true, "unexpected argument \"/dev/ttyACM0\": stickbridge takes options only"},
    {"PortZero", {"-p", "0"}, true, NO_PORT("0")},
    {"Com0", {"-p", "COM0"}, true, NO_PORT("COM0")},
    {"PortBeyond32Bits", {"-p", "2147483648"}, true, NO_PORT("2147483648")},
    {"PortFarBeyond32Bits", {"-p", "99999999999999999999"}, true, NO_PORT("99999999999999999999")},
    {"PortWithTrailingJunk", {"-p", "3x"}, true, NO_PORT("3x")},
    {"PortWithSign", {"-p", "+3"}, true, NO_PORT("+3")},
    {"PortWithSpace", {"-p", " 3"}, true, NO_PORT(" 3")},
    {"BareCom", {"-p", "COM"}, true, NO_PORT("COM")},
    {"EmptyPort", {"--port="}, true, "--port needs a value: n or COMn, n from 1 to 2147483647, or a device path"},
    {"RelativePath", {"-p", "ttyACM0"}, true, NO_PORT("ttyACM0")},
    {"PathWhereNoneIsTaken",
     {"-p", "/dev/ttyACM0"},
     false,
     "--port: \"/dev/ttyACM0\" is no port: give n or COMn, n from 1 to 2147483647"},
    {"DeviceZero", {"-d", "0"}, true, NO_DEVICE("0")},
    {"Device17", {"-d", "17"}, true, NO_DEVICE("17")},
    {"DeviceBeyond32Bits", {"-d", "4294967297"}, true, NO_DEVICE("4294967297")},
    {"DeviceWithTrailingJunk", {"-d", "1x"}, true, NO_DEVICE("1x")},
    {"NegativeDevice", {"--device=-1"}, true, NO_DEVICE("-1")},
    {"PortWithoutValue", {"-p"}, true, "--port needs a value: n or COMn, n from 1 to 2147483647, or a device path"},
    {"DeviceWithoutValue", {"-q", "--device"}, true, "--device needs a value: a number from 1 to 16"},
    {"PortTwice", {"-p", "1", "-p", "2"}, true, "--port is given more than once"},
    {"DeviceTwice", {"-d2", "--device=3"}, true, "--device is given more than once"},
    {"ValueForAFlag", {"--quiet=yes"}, true, "--quiet takes no value"},
    {"CountForAFlag", {"--no-pause=3"}, true, "--no-pause takes no value"},
    {"EmptyValueForAFlag", {"-p", "1", "--wait="}, true, "--wait takes no value"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedCommandLine, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<Refused>& info) { return info.param.name; });

TEST(CommandLineTexts, UsageNamesEveryOptionAndVersionIsTheBuilds) {
  const std::string usage = UsageText();
  for (const char* option :
       {"--port", "--device", "--quiet", "--no-pause", "--wait", "--list-ports", "--help", "--version"}) {
    // None of these names is contained in another, "--list-ports" having a single dash before
    // "ports", so one option can't hide that another is absent.
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
  EXPECT_EQ(std::string(VersionText()), "stickbridge " STICKBRIDGE_VERSION "\n");
}

// The usage is the brief form; its last line sends the reader to the one
// full reference of the options.
TEST(CommandLineTexts, UsageEndsWithThePointerToTheManPage) {
  const std::string usage = UsageText();
  const std::string pointer = "See man stickbridge for the options in full (on Windows: INSTALL-Windows.txt).\n";
  // Has to be an ASSERT: with a shorter usage the unsigned subtraction below would wrap round and
  // substr would throw.
  ASSERT_GE(usage.size(), pointer.size());
  EXPECT_EQ(usage.substr(usage.size() - pointer.size()), pointer);
}

// The usage says which options keep the questions from being asked, and the
// parser holds to it: -p, -d and -q each give a setting, so nothing is
// asked; the other options leave the settings to the questions.
TEST(CommandLineTexts, UsageSaysWhenTheQuestionsAreAsked) {
  // The line breaks at both ends are part of the search, so the sentence must fill exactly one
  // line of the usage; rewrapping it fails the test.
  EXPECT_NE(std::string(UsageText())
                .find("\nUnless -p, -d or -q is given it asks for the port, the joystick device and logging.\n"),
            std::string::npos);
  // "-p3" and "-d1" repeat the defaults, COM3 and device 1, so this shows that giving the option
  // is what counts, not whether its value differs.
  for (const char* setting : {"-p3", "-d1", "-q"}) EXPECT_FALSE(Parse({setting}).askSettings) << setting;
  for (const char* other : {"-w", "--no-pause"}) EXPECT_TRUE(Parse({other}).askSettings) << other;
}

}  // namespace
}  // namespace stickbridge
