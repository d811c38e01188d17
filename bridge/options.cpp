#include "bridge/options.h"

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/whole_number.h"
#include "bridge/failsafe.h"
#include "feeder/joystick_driver.h"
#include "serial/port_name.h"

namespace stickbridge {

namespace {

// Whether the number's decimal digits stand at text, and where they end;
// null when they do not.
constexpr const char* AfterNumber(const char* text, long number) {
  long place = 1;
  while (number / place >= 10) place *= 10;
  for (; place > 0; place /= 10, ++text) {
    if (*text != static_cast<char>('0' + number / place % 10)) return nullptr;
  }
  return text;
}

// Whether the words stand at text, and where they end; null when they do not.
constexpr const char* AfterWords(const char* text, const char* words) {
  for (; *words != '\0'; ++words, ++text) {
    if (*text != *words) return nullptr;
  }
  return text;
}

constexpr bool IsDigit(char character) { return character >= '0' && character <= '9'; }

// How the texts name a range: "low to high".
std::string RangeText(long low, long high) { return std::to_string(low) + " to " + std::to_string(high); }

// Whether text says "low to high" somewhere, each a whole number.
constexpr bool SaysRange(const char* text, long low, long high) {
  for (const char* at = text; *at != '\0'; ++at) {
    if (at != text && IsDigit(at[-1])) continue;
    const char* rest = AfterNumber(at, low);
    if (rest != nullptr) rest = AfterWords(rest, " to ");
    if (rest != nullptr) rest = AfterNumber(rest, high);
    if (rest != nullptr && !IsDigit(*rest)) return true;
  }
  return false;
}

// The port name RunBridge is given for --port's value, or an error.
bool ReadPort(const std::string& text, bool portPathsAllowed, std::string& portName, std::string& error) {
  if (portPathsAllowed && !text.empty() && text[0] == '/') {
    portName = text;
    return true;
  }
  int number = ComNumber(text);
  if (number == 0) number = PortNumber(text);
  if (number != 0) {
    portName = ComName(number);
    return true;
  }
  const std::string forms =
      "n or COMn, n from " + RangeText(1, kHighestComNumber) + (portPathsAllowed ? ", or a device path" : "");
  error = text.empty() ? "--port needs a value: " + forms : "--port: \"" + text + "\" is no port: give " + forms;
  return false;
}

bool ReadDevice(const std::string& text, std::int32_t& deviceId, std::string& error) {
  if (ReadWholeNumber(text, deviceId) && deviceId >= kLowestDeviceId && deviceId <= kHighestDeviceId) return true;
  const std::string range = "a number from " + RangeText(kLowestDeviceId, kHighestDeviceId);
  error = text.empty() ? "--device needs a value: " + range
                       : "--device: \"" + text + "\" is no joystick device: give " + range;
  return false;
}

// The first argument up to "--" that gives a long flag (an option that
// takes no value) a value, or none: "--quiet=no" is refused before the
// parser sees it, in our words rather than its own.
std::string FlagGivenAValue(const CLI::App& app, int argc, const char* const* argv) {
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
    const std::string argument = argv[i];
    const std::string name = argument.substr(0, argument.find('='));
    if (name.size() == argument.size() || name.compare(0, 2, "--") != 0) continue;
    const CLI::Option* option = app.get_option_no_throw(name);
    if (option != nullptr && option->get_expected_max() == 0) return name;
  }
  return "";
}

// What the parser left over: an option it does not know, or an argument
// where the program takes none (options only, and "--" ends them). Where
// no port is a path, "/port" is a Windows user's option, which is "-".
std::string LeftOverError(const std::vector<std::string>& leftOver, bool portPathsAllowed) {
  for (const std::string& argument : leftOver) {
    if (argument == "--") continue;
    const bool beforeTheEnd = leftOver.front() != "--";
    if (beforeTheEnd && argument.size() > 1 && argument[0] == '-') return "unknown option \"" + argument + "\"";
    if (beforeTheEnd && argument.size() > 1 && argument[0] == '/' && !portPathsAllowed) {
      return "unknown option \"" + argument + "\": options begin with -";
    }
    return "unexpected argument \"" + argument + "\": stickbridge takes options only";
  }
  return "unexpected argument \"--\": stickbridge takes options only";
}

// --failsafe's time: its default when given without one.
bool ReadFailsafe(const std::string& text, int& milliseconds, std::string& error) {
  std::int32_t number = Failsafe::kDefaultMilliseconds;
  if ((text.empty() || ReadWholeNumber(text, number)) && number >= Failsafe::kLeastMilliseconds &&
      number <= Failsafe::kMostMilliseconds) {
    milliseconds = number;
    return true;
  }
  error = "--failsafe: \"" + text + "\" is no time: give milliseconds from " +
          RangeText(Failsafe::kLeastMilliseconds, Failsafe::kMostMilliseconds);
  return false;
}

// The background commands as the user gave them, and what else was given
// that a background command may not come with.
struct BackgroundCommands {
  bool autostart = false, noAutostart = false, background = false, stop = false;

  std::vector<std::string> Given() const {
    std::vector<std::string> names;
    if (autostart) names.push_back("--autostart");
    if (noAutostart) names.push_back("--no-autostart");
    if (background) names.push_back("--background");
    if (stop) names.push_back("--stop");
    return names;
  }
};

// Why the background command given cannot be done as asked, or nothing.
// --autostart and --background take the run options (and -w and
// --no-pause, which they imply); --no-autostart and --stop take none.
std::string BackgroundCommandError(const BackgroundCommands& commands, bool allowed, bool runOptionGiven,
                                   bool otherOptionGiven) {
  const std::vector<std::string> given = commands.Given();
  if (given.empty()) return "";
  if (!allowed) {
    return given.front() +
           " is for Windows: on Linux the user service stickbridge@.service starts the bridge (see man stickbridge)";
  }
  if (given.size() > 1) return given[0] + " and " + given[1] + " cannot be given together";
  const bool takesRunOptions = commands.autostart || commands.background;
  if (otherOptionGiven || (!takesRunOptions && runOptionGiven)) {
    return takesRunOptions ? given.front() + " takes only the run options -p, -d, --failsafe, --full-range and -q"
                           : given.front() + " takes no other option";
  }
  return "";
}

// The run options given, written out again in the program's own form: a
// command line that starts the same run later holds nothing else.
std::vector<std::string> RunArguments(const CommandLine& line, bool portGiven, bool deviceGiven, bool failsafeGiven,
                                      bool quiet) {
  std::vector<std::string> arguments;
  if (portGiven) arguments.insert(arguments.end(), {"-p", line.settings.portName});
  if (deviceGiven) arguments.insert(arguments.end(), {"-d", std::to_string(line.settings.deviceId)});
  if (failsafeGiven) arguments.push_back("--failsafe=" + std::to_string(line.settings.failsafeMilliseconds));
  if (line.settings.fullRange) arguments.push_back("--full-range");
  if (quiet) arguments.push_back("-q");
  return arguments;
}

// A run in the background waits for its port, asks nothing, never pauses
// and prints no line for each report.
void MakeBackgroundRun(CommandLine& line) {
  line.askSettings = false;
  line.settings.disableLogging = true;
  line.pauseAtEnd = false;
  line.settings.waitForPort = true;
}

// --trace FILE: the file's path, taken as it is given; whether the file
// can be written is the run's to find out.
bool ReadTrace(const CLI::Option& option, const std::string& text, std::string& path, std::string& error) {
  if (option.count() == 0) return true;
  if (option.count() > 1) {
    error = "--trace is given more than once";
    return false;
  }
  if (text.empty()) {
    error = "--trace needs a value: the path of the file to trace the run to";
    return false;
  }
  path = text;
  return true;
}

CommandLine UsageError(std::string reason) {
  CommandLine line;
  line.action = CommandLine::Action::kUsageError;
  line.error = std::move(reason);
  return line;
}

// What the command line gave, as the parser took it in.
struct GivenOptions {
  std::string portText, deviceText, failsafeText, traceText;
  bool quiet = false, noPause = false, wait = false, listPorts = false, help = false, version = false;
  bool view = false, fullRange = false;
  BackgroundCommands commands;
  CLI::Option* port = nullptr;
  CLI::Option* device = nullptr;
  CLI::Option* failsafe = nullptr;
  CLI::Option* trace = nullptr;
};

void DeclareOptions(CLI::App& app, GivenOptions& given) {
  // A missing value is an empty one, and an option given twice is counted,
  // so that both are reported here rather than by the parser.
  given.port = app.add_option("-p,--port", given.portText)
                   ->expected(0, 1)
                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  given.device = app.add_option("-d,--device", given.deviceText)
                     ->expected(0, 1)
                     ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  given.failsafe = app.add_option("--failsafe", given.failsafeText)->expected(0, 1);
  given.trace =
      app.add_option("--trace", given.traceText)->expected(0, 1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // A flag is a flag: no --quiet=no or --wait=3.
  app.add_flag("-q,--quiet", given.quiet)->disable_flag_override();
  app.add_flag("--no-pause", given.noPause)->disable_flag_override();
  app.add_flag("-w,--wait", given.wait)->disable_flag_override();
  app.add_flag("--view", given.view)->disable_flag_override();
  app.add_flag("--full-range", given.fullRange)->disable_flag_override();
  app.add_flag("-l,--list-ports", given.listPorts)->disable_flag_override();
  app.add_flag("--autostart", given.commands.autostart)->disable_flag_override();
  app.add_flag("--no-autostart", given.commands.noAutostart)->disable_flag_override();
  app.add_flag("--background", given.commands.background)->disable_flag_override();
  app.add_flag("--stop", given.commands.stop)->disable_flag_override();
  app.add_flag("-h,--help", given.help)->disable_flag_override();
  app.add_flag("-V,--version", given.version)->disable_flag_override();
}

// The values given, read into the run's settings; false with the error
// for one that is no value of its option.
bool ReadValues(const GivenOptions& given, bool portPathsAllowed, CommandLine& line) {
  RunSettings& settings = line.settings;
  if (given.port->count() > 0 && !ReadPort(given.portText, portPathsAllowed, settings.portName, line.error)) {
    return false;
  }
  if (given.device->count() > 0 && !ReadDevice(given.deviceText, settings.deviceId, line.error)) return false;
  if (given.failsafe->count() > 0 && !ReadFailsafe(given.failsafeText, settings.failsafeMilliseconds, line.error)) {
    return false;
  }
  return ReadTrace(*given.trace, given.traceText, line.tracePath, line.error);
}

// The background command given, if any, as the line's action; the reason
// when it cannot be done as asked.
std::string TakeBackgroundCommand(const GivenOptions& given, bool allowed, CommandLine& line) {
  const BackgroundCommands& commands = given.commands;
  const bool runOptionGiven = !line.runArguments.empty() || given.wait || given.noPause;
  const std::string error = BackgroundCommandError(commands, allowed, runOptionGiven,
                                                   given.view || given.listPorts || given.trace->count() > 0);
  if (!error.empty()) return error;
  if (commands.autostart) line.action = CommandLine::Action::kAutostart;
  if (commands.noAutostart) line.action = CommandLine::Action::kNoAutostart;
  if (commands.stop) line.action = CommandLine::Action::kStop;
  if (commands.background) {
    line.action = CommandLine::Action::kBackground;
    MakeBackgroundRun(line);
  }
  return "";
}

// What the options given come to: the action and the run's settings, or a
// usage error.
CommandLine LineOf(const GivenOptions& given, bool portPathsAllowed, bool backgroundCommandsAllowed) {
  CommandLine line;
  if (given.help) line.action = CommandLine::Action::kHelp;
  if (!given.help && given.version) line.action = CommandLine::Action::kVersion;
  if (!given.help && !given.version && given.listPorts) line.action = CommandLine::Action::kListPorts;
  if (!ReadValues(given, portPathsAllowed, line)) return UsageError(line.error);
  line.askSettings = given.port->count() == 0 && given.device->count() == 0 && !given.quiet;
  line.settings.disableLogging = given.quiet;
  line.pauseAtEnd = !given.noPause;
  line.settings.waitForPort = given.wait;
  // In place until the program finds its output is no terminal.
  line.settings.view = given.view ? RunSettings::LiveView::kInPlace : RunSettings::LiveView::kOff;
  line.settings.fullRange = given.fullRange;
  line.runArguments =
      RunArguments(line, given.port->count() > 0, given.device->count() > 0, given.failsafe->count() > 0, given.quiet);
  if (given.help || given.version) return line;
  const std::string commandError = TakeBackgroundCommand(given, backgroundCommandsAllowed, line);
  return commandError.empty() ? line : UsageError(commandError);
}

// One literal; the ranges it names are checked below against the constants
// that are the ranges.
constexpr const char* Usage() {
  return "Usage: stickbridge [options]\n"
         "Unless -p, -d or -q is given it asks for the port, the joystick device and logging.\n"
         "  -p, --port PORT    the controller's port: n or COMn (default COM3); on Linux also a device path\n"
         "  -d, --device N     the joystick device, 1 to 16 (default 1)\n"
         "  -q, --quiet        no line for each report\n"
         "      --no-pause     no wait for a key at the end\n"
         "  -w, --wait         wait for a missing port instead of giving up\n"
         "      --view         one status line of the link and the sticks instead of a line for each report\n"
         "      --failsafe[=MS] centre the sticks after MS ms without a reply (default 500; 50 to 60000)\n"
         "      --full-range   the axes over the driver's whole range, 1 to 32768, instead of 0 to 2000\n"
         "      --trace FILE   write a line for each pass to FILE, for a report of a fault\n"
         "      --autostart    (Windows) start the bridge with the run options given at every logon, in the\n"
         "                     background; run options: -p, -d, --failsafe, --full-range, -q\n"
         "      --no-autostart (Windows) start it at logon no more\n"
         "      --background   (Windows) run on with no console window, as -w -q --no-pause, with an icon in\n"
         "                     the notification area and a log in %LOCALAPPDATA%\\stickbridge\\stickbridge.log\n"
         "      --stop         (Windows) end the bridge running in the background\n"
         "  -l, --list-ports   list the serial ports and exit\n"
         "  -h, --help         show this help and exit\n"
         "  -V, --version      show the version and exit\n"
         "Exit status with options: 0 stopped by ESC or a signal, 1 could not start, 2 usage error.\n"
         "See man stickbridge for the options in full (on Windows: INSTALL-Windows.txt).\n";
}

static_assert(SaysRange(Usage(), kLowestDeviceId, kHighestDeviceId), "--device's range");
static_assert(SaysRange(Usage(), Failsafe::kLeastMilliseconds, Failsafe::kMostMilliseconds), "--failsafe's range");
static_assert(SaysRange(Usage(), kFullAxisRange.minimum, kFullAxisRange.maximum), "--full-range's range");
static_assert(SaysRange(Usage(), kControllerAxisRange.minimum, kControllerAxisRange.maximum), "the axes' range");

}  // namespace

const char* UsageText() { return Usage(); }

const char* VersionText() { return "stickbridge " STICKBRIDGE_VERSION "\n"; }

CommandLine ParseCommandLine(int argc, const char* const* argv, bool portPathsAllowed, bool backgroundCommandsAllowed) {
  CLI::App app("", "stickbridge");
  // Our own help and version flags, so that their texts and exit codes are ours.
  app.set_help_flag();
  // The same options everywhere: on Windows "/p" is no option either.
  app.allow_windows_style_options(false);
  // What the parser does not take is reported below, in our own words.
  app.allow_extras();
  GivenOptions given;
  DeclareOptions(app, given);
  const std::string flagWithValue = FlagGivenAValue(app, argc, argv);
  if (!flagWithValue.empty()) return UsageError(flagWithValue + " takes no value");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError&) {
    // The flags given a value were refused above; nothing else is known to
    // get here.
    return UsageError("the options could not be read");
  }
  if (!app.remaining().empty()) return UsageError(LeftOverError(app.remaining(), portPathsAllowed));
  for (const CLI::Option* option : {given.port, given.device}) {
    if (option->count() > 1) return UsageError(option->get_name() + " is given more than once");
  }
  return LineOf(given, portPathsAllowed, backgroundCommandsAllowed);
}

}  // namespace stickbridge
