// The background commands (--autostart, --no-autostart, --background,
// --stop) as the parser reads them: refused where the platform has none,
// combined only with what they can do, and a background run's settings and
// the run options it is started with again, written in the program's own
// form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/options.h"

namespace stickbridge {
namespace {

using Action = CommandLine::Action;

// Takes the list by value, because the program name has to go in front as argv[0] and the test
// parameters are const. The size passed on counts that name too. The two platform arguments are
// always set opposite to each other from the one flag.
CommandLine Parse(std::vector<const char*> arguments, bool backgroundAllowed = true) {
  arguments.insert(arguments.begin(), "stickbridge");
  return ParseCommandLine(static_cast<int>(arguments.size()), arguments.data(), !backgroundAllowed, backgroundAllowed);
}

// A command line that must parse, with the action it stands for and the run options as the program
// spells them. An empty runArguments means that no run option was given.
struct Command {
  const char* name;
  std::vector<const char*> arguments;
  Action action;
  std::vector<std::string> runArguments;
};

void PrintTo(const Command& command, std::ostream* out) { *out << command.name; }

class BackgroundCommandLine : public ::testing::TestWithParam<Command> {};

// The error is compared first, so that a line refused by mistake shows its reason before the
// action and the arguments differ as well.
TEST_P(BackgroundCommandLine, IsTheCommandWithTheRunOptionsWrittenAgain) {
  const CommandLine line = Parse(GetParam().arguments);
  EXPECT_EQ(line.error, "");
  EXPECT_EQ(line.action, GetParam().action);
  EXPECT_EQ(line.runArguments, GetParam().runArguments);
}

// Whatever form the user typed, the program writes its own: a COM name, a
// device number, the failsafe's time in full.
INSTANTIATE_TEST_SUITE_P(
    Cases, BackgroundCommandLine,
    ::testing::Values(Command{"AutostartAlone", {"--autostart"}, Action::kAutostart, {}},
                      Command{"AutostartWithEveryRunOption",
                              {"--autostart", "-q", "--full-range", "--failsafe", "-d2", "--port=007"},
                              Action::kAutostart,
                              {"-p", "COM7", "-d", "2", "--failsafe=500", "--full-range", "-q"}},
                      Command{"BackgroundWithImpliedOptions",
                              {"-w", "--no-pause", "--background", "-p", "com4", "--failsafe=60000"},
                              Action::kBackground,
                              {"-p", "COM4", "--failsafe=60000"}},
                      Command{"NoAutostart", {"--no-autostart"}, Action::kNoAutostart, {}},
                      Command{"Stop", {"--stop"}, Action::kStop, {}},
                      Command{"HelpFirst", {"--stop", "-p", "3", "--help"}, Action::kHelp, {"-p", "COM3"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A run in the background is the run of -w -q --no-pause: it asks nothing.
TEST(BackgroundRunSettings, WaitsAsksNothingPausesNotAndIsQuiet) {
  // Neither -q nor -p is typed here. Logging is off all the same and the port is COM3, yet
  // runArguments holds only the typed -d: what the command implies and what the parser fills in
  // are not written again.
  const CommandLine line = Parse({"--background", "-d", "3"});
  EXPECT_FALSE(line.askSettings);
  EXPECT_TRUE(line.settings.disableLogging);
  EXPECT_FALSE(line.pauseAtEnd);
  EXPECT_TRUE(line.settings.waitForPort);
  EXPECT_EQ(line.settings.view, RunSettings::LiveView::kOff);
  EXPECT_EQ(line.settings.portName, "COM3");
  EXPECT_EQ(line.settings.deviceId, 3);
  EXPECT_EQ(line.runArguments, (std::vector<std::string>{"-d", "3"})) << "-q is the background's own, not given";
}

// A command line that must be refused, on a platform with or without background commands, and the
// exact words the user gets.
struct Refusal {
  const char* name;
  std::vector<const char*> arguments;
  bool backgroundAllowed;
  const char* error;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class RefusedBackgroundCommand : public ::testing::TestWithParam<Refusal> {};

// Both the action and the text are checked, as a caller needs the first to stop and the user needs
// the second to know why.
TEST_P(RefusedBackgroundCommand, IsAUsageErrorWithItsReason) {
  const CommandLine line = Parse(GetParam().arguments, GetParam().backgroundAllowed);
  EXPECT_EQ(line.action, Action::kUsageError);
  EXPECT_EQ(line.error, GetParam().error);
}

// Adjacent string literals are joined when compiling, so the result is a plain const char* as
// Refusal::error needs. The option must therefore be a literal, not a variable.
#define ONLY_WINDOWS(option) \
  option " is for Windows: on Linux the user service stickbridge@.service starts the bridge (see man stickbridge)"

// The first four rows show that the platform is judged before the combination: --autostart with a
// port is fine elsewhere, but here gets the Windows-only text. TwoCommands types --stop first and
// still reads "--autostart and --stop", so the message has an order of its own. -w passes with
// --background in the cases above, yet --no-autostart refuses it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBackgroundCommand,
    ::testing::Values(
        Refusal{"AutostartOnLinux", {"--autostart", "-p", "/dev/ttyACM0"}, false, ONLY_WINDOWS("--autostart")},
        Refusal{"NoAutostartOnLinux", {"--no-autostart"}, false, ONLY_WINDOWS("--no-autostart")},
        Refusal{"BackgroundOnLinux", {"-q", "--background"}, false, ONLY_WINDOWS("--background")},
        Refusal{"StopOnLinux", {"--stop"}, false, ONLY_WINDOWS("--stop")},
        Refusal{"TwoCommands", {"--stop", "--autostart"}, true, "--autostart and --stop cannot be given together"},
        Refusal{"StopWithAPort", {"--stop", "-p", "3"}, true, "--stop takes no other option"},
        Refusal{"NoAutostartWithWait", {"--no-autostart", "-w"}, true, "--no-autostart takes no other option"},
        Refusal{"BackgroundWithTheView",
                {"--background", "--view"},
                true,
                "--background takes only the run options -p, -d, --failsafe, --full-range and -q"},
        Refusal{"AutostartWithListPorts",
                {"--autostart", "-l"},
                true,
                "--autostart takes only the run options -p, -d, --failsafe, --full-range and -q"},
        Refusal{"ValueForACommand", {"--stop=now"}, true, "--stop takes no value"}),
    [](const auto& info) { return std::string(info.param.name); });

// The space after each option makes the search match the whole word, followed by its description.
TEST(BackgroundCommandTexts, TheUsageNamesThemAsWindowsOnly) {
  const std::string usage = UsageText();
  for (const char* option : {"--autostart ", "--no-autostart ", "--background ", "--stop "}) {
    // The assertion has to stop the test when the option is absent, since substr throws for a
    // start of npos.
    const std::size_t at = usage.find(option);
    ASSERT_NE(at, std::string::npos) << option;
    // Only the rest of the option's own line is searched, so a "(Windows)" on a later line cannot
    // satisfy it. On a last line without a break the length becomes huge, and substr cuts it at
    // the end of the text.
    EXPECT_NE(usage.substr(at, usage.find('\n', at) - at).find("(Windows)"), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace stickbridge
