#pragma once

// The command-line cases whose answer is the same on every platform: help,
// an option the program does not know, a joystick device out of range and
// a trace without its file.
// The Linux binary and the Windows exe under Wine are each run with all of
// them, so that the two builds are held to the same text and exit status;
// each adds the cases of its own platform (the port forms it accepts, its
// version). Plain C++ only: the Wine host tests build it too.

#include <ostream>
#include <string>
#include <vector>

#include "bridge/options.h"

namespace stickbridge::testing {

// The binary started with these arguments, and what it must print on
// standard output and standard error, and its exit status.
struct Invocation {
  const char* name;
  std::vector<std::string> arguments;
  std::string output;
  std::string errors;
  int status;
};

inline void PrintTo(const Invocation& invocation, std::ostream* out) { *out << invocation.name; }

// A usage error opens nothing, so nothing is printed on standard output,
// not even the driver's first line.
inline std::string UsageError(const std::string& reason) { return "stickbridge: " + reason + "\n" + UsageText(); }

inline std::vector<Invocation> PortableUsageCases() {
  return {
      {"Help", {"--help"}, UsageText(), "", 0},
      {"ShortHelp", {"-h"}, UsageText(), "", 0},
      {"UnknownOption", {"--colour"}, "", UsageError("unknown option \"--colour\""), 2},
      {"Device17",
       {"-d", "17"},
       "",
       UsageError("--device: \"17\" is no joystick device: give a number from 1 to 16"),
       2},
      {"DeviceBeyond32Bits",
       {"-q", "-d", "4294967297"},
       "",
       UsageError("--device: \"4294967297\" is no joystick device: give a number from 1 to 16"),
       2},
      {"TraceWithoutAFile",
       {"-q", "--trace"},
       "",
       UsageError("--trace needs a value: the path of the file to trace the run to"),
       2},
  };
}

// The portable cases followed by a platform's own.
inline std::vector<Invocation> UsageCasesWith(const std::vector<Invocation>& platformCases) {
  std::vector<Invocation> cases = PortableUsageCases();
  cases.insert(cases.end(), platformCases.begin(), platformCases.end());
  return cases;
}

}  // namespace stickbridge::testing
