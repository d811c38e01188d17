#include "base/text_output.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/scripted_console.h"

namespace stickbridge {
namespace {

// Lines of every length come out whole, with their line break, whether they
// fit the fixed buffer or not (a port path may be as long as PATH_MAX).
class WholeLines : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WholeLines, PrintAndTryPrintWriteTheWholeLine) {
  const std::string path = "/dev/serial/by-path/" + std::string(GetParam(), 'p');
  const std::string line = "ERROR: Handle was not attached. Reason: " + path + " not available.\n";
  testing::ScriptedConsole console;

  Print(console, "ERROR: Handle was not attached. Reason: %s not available.\n", path.c_str());
  EXPECT_TRUE(TryPrint(console, "ERROR: Handle was not attached. Reason: %s not available.\n", path.c_str()));

  EXPECT_EQ(console.transcript, line + line);
  EXPECT_EQ(console.tryWrites, 1);
}

INSTANTIATE_TEST_SUITE_P(Lengths, WholeLines, ::testing::Values(1, 950, 1023, 1024, 4096, 70000));

}  // namespace
}  // namespace stickbridge
