// The live view of the real stickbridge.exe in a console narrower than 80
// columns: Wine gives a program on a terminal a console whose screen
// buffer is the terminal's width when it starts, and draws that buffer on
// the terminal. A line as wide as the buffer would wrap in it and scroll
// the console at every drawing; fitted to it, the view stays on its row.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/controller_sim.h"
#include "tests/win32/host/wine_console.h"
#include "tests/win32/host/wine_session.h"

namespace stickbridge::wine {
namespace {

using testing::ControllerSim;

constexpr milliseconds kRunLimit{30000};

// How many times the terminal's text moved to a new line.
std::size_t LineFeeds(const std::string& screen) {
  return static_cast<std::size_t>(std::count(screen.begin(), screen.end(), '\n'));
}

TEST(StickbridgeExeViewOnAConsole, FitsTheConsolesWidthAndNeverScrollsIt) {
  TempFolder folder;
  folder.CopyIn(Artifact("STICKBRIDGE_EXE"));
  folder.CopyIn(Artifact("FAKE_VJOY_DLL"));
  const std::map<std::string, std::string> environment = {{"FAKE_VJOY_LOG", WindowsPath(folder.Entry("calls.log"))}};
  ControllerSim controller;
  const PtyAsComPort port(27, controller.SlavePath());
  controller.AnswerEveryPollWith(ControllerSim::Send(ControllerSim::Reply(-1000, -1, 0, 1000, 780)));
  controller.StartBackground(false);

  WineConsoleProgram program(folder.Entry("stickbridge.exe"), {"-p", "27", "--no-pause", "--view"}, environment, 40);
  ASSERT_TRUE(program.WaitForWords("PressESCtoquit", kRunLimit)) << program.Screen() << program.Errors();
  const std::size_t viewAt = program.Screen().size();
  // Fifteen drawings, which is more than a second of them.
  EXPECT_TRUE(program.WaitForWords("run", 15, kRunLimit)) << WordsOf(program.Screen());
  const std::string during = program.Screen().substr(viewAt);
  ASSERT_EQ(RunToEnd(Artifact("PRESS_ESC_EXE"), {}, milliseconds(10000)), 0);
  EXPECT_EQ(program.Wait(kRunLimit), 0) << program.Errors();
  controller.StopBackground();

  // Each drawing is the view's one row drawn again.
  EXPECT_EQ(LineFeeds(during), 0u) << ::testing::PrintToString(during);
  const std::string words = WordsOf(during);
  const std::string values = "099910002000";
  EXPECT_NE(words.find("run0/0" + values), std::string::npos) << words;
  EXPECT_EQ(words.find("X"), std::string::npos) << "40 columns show no axis names: " << words;
}

}  // namespace
}  // namespace stickbridge::wine
