// The Windows console's width, at the seam of its two calls: the screen
// buffer of standard output's console, where the console wraps a line, or
// nothing known when standard output is no console. Then the same on
// Wine's real calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/windows/windows_api.h"
#include "bridge/windows/console.h"
#include "bridge/windows/console_width.h"

namespace stickbridge {
namespace {

// Standard output as the test has it answer.
struct FakeOutput {
  HANDLE handle = reinterpret_cast<HANDLE>(0x50);
  bool isConsole = true;
  SHORT bufferColumns = 80;
  SHORT windowColumns = 80;
  std::vector<std::string> calls;
};

FakeOutput* fake = nullptr;

HANDLE WINAPI FakeGetStdHandle(DWORD which) {
  fake->calls.push_back(which == STD_OUTPUT_HANDLE ? "GetStdHandle(output)" : "GetStdHandle(other)");
  return which == STD_OUTPUT_HANDLE ? fake->handle : INVALID_HANDLE_VALUE;
}

BOOL WINAPI FakeGetConsoleScreenBufferInfo(HANDLE handle, PCONSOLE_SCREEN_BUFFER_INFO info) {
  fake->calls.push_back(handle == fake->handle ? "GetConsoleScreenBufferInfo(output)"
                                               : "GetConsoleScreenBufferInfo(other)");
  if (!fake->isConsole || handle != fake->handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  info->dwSize = {fake->bufferColumns, 300};
  info->srWindow = {0, 0, static_cast<SHORT>(fake->windowColumns - 1), 24};
  info->dwMaximumWindowSize = {fake->windowColumns, 25};
  return TRUE;
}

class Win32ConsoleWidth : public ::testing::Test {
 protected:
  Win32ConsoleWidth() { fake = &output; }
  ~Win32ConsoleWidth() override { fake = nullptr; }
  int Columns() const { return ConsoleColumns({FakeGetStdHandle, FakeGetConsoleScreenBufferInfo}); }

  FakeOutput output;
};

TEST_F(Win32ConsoleWidth, IsTheScreenBuffersWhereTheConsoleWrapsALine) {
  output.bufferColumns = 40;
  output.windowColumns = 40;
  EXPECT_EQ(Columns(), 40);
  // A buffer wider than its window scrolls sideways: lines wrap at the
  // buffer's width.
  output.bufferColumns = 120;
  output.windowColumns = 60;
  EXPECT_EQ(Columns(), 120);
  EXPECT_EQ(output.calls, (std::vector<std::string>{"GetStdHandle(output)", "GetConsoleScreenBufferInfo(output)",
                                                    "GetStdHandle(output)", "GetConsoleScreenBufferInfo(output)"}));
}

// Asked at each drawing, so a resize between two shows at the second.
TEST_F(Win32ConsoleWidth, FollowsAResizeAtTheNextQuestion) {
  output.bufferColumns = 100;
  EXPECT_EQ(Columns(), 100);
  output.bufferColumns = 30;
  EXPECT_EQ(Columns(), 30);
  output.bufferColumns = 81;
  EXPECT_EQ(Columns(), 81);
}

TEST_F(Win32ConsoleWidth, IsNotKnownWhenStandardOutputIsNoConsole) {
  output.isConsole = false;  // a pipe, a file, NUL
  EXPECT_EQ(Columns(), 0);
  output.isConsole = true;
  output.bufferColumns = 0;
  EXPECT_EQ(Columns(), 0);
  output.bufferColumns = -5;
  EXPECT_EQ(Columns(), 0);
}

TEST_F(Win32ConsoleWidth, IsNotKnownWithoutStandardOutputAndTheConsoleIsNotAsked) {
  for (const HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    output.calls.clear();
    output.handle = none;
    EXPECT_EQ(Columns(), 0);
    EXPECT_EQ(output.calls, std::vector<std::string>{"GetStdHandle(output)"});
  }
}

// The tests' standard output is CTest's pipe: no console under Wine.
TEST(Win32ConsoleWidthOnWine, IsNotKnownForStandardOutputOnAPipe) {
  DWORD mode = 0;
  if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) GTEST_SKIP() << "standard output is a console here";
  EXPECT_EQ(ConsoleColumns(Win32ConsoleWidthCalls::System()), 0);
  Win32Console console;
  EXPECT_EQ(console.ColumnsWide(), 0);
}

}  // namespace
}  // namespace stickbridge
