// The live view and the failsafe in the real process: the stand-in build
// (the real program with a stand-in joystick kernel) on a simulated
// controller answering from a thread, started with the options, on a
// terminal of its own or with its output on a pipe. How many reports come
// in a second depends on the machine, so the figures are matched by their
// form; the texts around them exactly.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "tests/support/controller_sim.h"
#include "tests/support/expected_text.h"
#include "tests/support/pty.h"
#include "tests/support/session.h"

namespace stickbridge::testing {
namespace {

constexpr char kTeardownAndClose[] = "Closed serial connection\nDisconnected from joystick\nClosing down...\n\n";
// A line of the view while the controller answers with sticks at the ends
// and the switch on.
constexpr char kViewLine[] =
    "run  [ 0-9]{3}/[0-9 ]{3} X\\[##   0  \\] Y\\[   999  \\] Z\\[  1000  \\] Rx\\[  2000##\\] B1 1 drop [0-9]+";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class MonitorSession : public ::testing::Test {
 protected:
  MonitorSession() { folder.Link("ttyACM0", controller.SlavePath()); }
  ~MonitorSession() override { controller.StopBackground(); }

  Session::Options Options(std::vector<std::string> arguments) const {
    Session::Options options;
    options.binary = STICKBRIDGE_STAND_IN;
    options.devices = folder.Path();
    arguments.insert(arguments.begin(), {"-p", "1", "--no-pause"});
    options.arguments = arguments;
    return options;
  }
  void AnswerWithEnds() {
    controller.AnswerEveryPollWith(ControllerSim::Send(ControllerSim::Reply(-1000, -1, 0, 1000, 780)));
    controller.StartBackground(false);
  }

  // Waits (bounded) until the controller has had this many more polls.
  bool AwaitPolls(std::size_t more) const {
    const std::size_t target = controller.PollFrames() + more;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (controller.PollFrames() < target && std::chrono::steady_clock::now() < deadline) usleep(2000);
    return controller.PollFrames() >= target;
  }

  ControllerSim controller;
  DeviceFolder folder;
};

TEST_F(MonitorSession, OnATerminalTheViewIsOneLineRedrawnInPlace) {
  AnswerWithEnds();
  Session::Options options = Options({"--view"});
  options.onTerminal = true;
  Session session(options);
  session.ReadUntil("Press ESC to quit\n");
  // Three drawings in a row.
  const std::regex settled(std::string("(\\r") + kViewLine + " *){3}$");
  for (int tries = 0; tries < 200 && !std::regex_search(session.Raw(), settled); ++tries) {
    session.ReadUntil("\x01", std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::regex_search(session.Raw(), settled)) << ::testing::PrintToString(session.Raw());

  session.Type("\x1b");
  session.ReadUntil("Closing down...\n\n");
  EXPECT_EQ(session.Wait(), 0);

  // The terminal also shows standard error, where the program notes that
  // the test holds the controller's line too.
  const std::string raw = session.Raw();
  const std::string started = "Running...\r\nPress ESC to quit\r\n";
  const std::size_t viewAt = raw.find(started);
  ASSERT_NE(viewAt, std::string::npos) << ::testing::PrintToString(raw);
  const std::string view = raw.substr(viewAt + started.size());
  // Every drawing is the width of the line; the first come before a whole
  // second was counted, then the view is wiped for the lines of the end.
  const std::regex drawings(std::string("(\\r(run |wait|lost) [ 0-9]{3}/[0-9 ]{3} X\\[[^\\r\\n]{64})+") +
                            "\\r {79}\\r" + "\\r\\n\\r\\nDetected ESC, quitting...\\r\\n" +
                            std::regex_replace(std::string(kTeardownAndClose), std::regex("\n"), "\r\n"));
  EXPECT_TRUE(std::regex_match(view, drawings)) << ::testing::PrintToString(view);
}

TEST_F(MonitorSession, OnAPipeTheViewIsALineASecond) {
  AnswerWithEnds();
  Session session(Options({"--view"}));
  session.CloseInput();
  session.ReadUntil(kStandInSetUp);
  const std::regex twoLines(std::string("(") + kViewLine + "\n){2}$");
  for (int tries = 0; tries < 200 && !std::regex_search(session.Raw(), twoLines); ++tries) {
    session.ReadUntil("\x01", std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::regex_search(session.Raw(), twoLines)) << session.Raw();

  kill(session.Pid(), SIGTERM);
  EXPECT_EQ(session.Wait(), 0);
  const std::string printed = session.ReadAll();
  EXPECT_FALSE(Contains(session.Raw(), "\r")) << "nothing drawn in place on a pipe";
  const std::regex whole(std::string(kStandInSetUp) + "(run  [ 0-9]{3}/[0-9 ]{3} X\\[[^\\n]*\n)+" + kTeardownAndClose);
  EXPECT_TRUE(std::regex_match(printed, whole)) << printed;
  EXPECT_FALSE(Contains(printed, "L vert:")) << "the view takes the place of the log lines";
}

// Twenty replies, a silence of sixty polls, then replies for good: the
// joystick is centred and fed again, each with its line, and the run ends as
// ever. The line gives the time that really passed when the cycle's look
// came after the failsafe's time, never less than it. A machine busy enough
// to hold replies up for the failsafe's time may add more such pairs of
// lines.
TEST_F(MonitorSession, TheFailsafeCentresOnSilenceAndTheRunGoesOn) {
  for (int i = 0; i < 20; ++i) controller.Then(ControllerSim::Send(ControllerSim::Reply(0, 0, 0, 0, 780)));
  for (int i = 0; i < 60; ++i) controller.Then(ControllerSim::Silence());
  controller.AnswerEveryPollWith(ControllerSim::Send(ControllerSim::Reply(0, 0, 0, 0, 0)));
  controller.StartBackground(false);
  Session session(Options({"-q", "--failsafe=300"}));
  session.CloseInput();
  const std::string repliedAgain = "Replies came again: sticks follow the controller\n";
  const std::string pair = "No reply for 300 ms: sticks centred( after ([0-9]+) ms)?\n" + repliedAgain;
  const std::string first = session.ReadUntil(repliedAgain);
  std::smatch centred;
  ASSERT_TRUE(std::regex_match(first, centred, std::regex(kStandInSetUp + pair))) << first;
  if (centred[1].matched) {
    EXPECT_GT(std::stoi(centred[2].str()), 300) << "never before its time";
  }
  ASSERT_TRUE(AwaitPolls(60)) << "the run goes on after the failsafe";

  kill(session.Pid(), SIGTERM);
  EXPECT_EQ(session.Wait(), 0);
  const std::string printed = session.ReadAll();
  ASSERT_EQ(printed.substr(0, first.size()), first);
  const std::string rest = printed.substr(first.size());
  EXPECT_TRUE(std::regex_match(rest, std::regex("(" + pair + ")*" + kTeardownAndClose))) << rest;
}

// Without a terminal, as a service runs it, the wait for a lost port
// sleeps from one try to the next; the failsafe's time still counts from the
// last reply fed, so its line never comes sooner than that after the
// controller sent its last reply, however the machine is loaded.
TEST_F(MonitorSession, WithoutATerminalALostPortIsCentredNoSoonerThanItsTime) {
  for (int i = 0; i < 20; ++i) controller.Then(ControllerSim::Send(ControllerSim::Reply(0, 0, 0, 0, 780)));
  controller.Then(ControllerSim::HangUp());
  controller.StartBackground(false);
  Session session(Options({"-q", "--failsafe=1200"}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string printed;
  while (!Contains(printed, "sticks centred") && std::chrono::steady_clock::now() < deadline) {
    printed = session.ReadUntil(std::string(1, '\0'), std::chrono::milliseconds(20));
  }
  const auto seen = std::chrono::steady_clock::now();

  ASSERT_TRUE(
      std::regex_match(printed, std::regex(kStandInSetUp + "Lost serial connection, waiting for COM1\\.\\.\\.\n" +
                                           "No reply for 1200 ms: sticks centred( after [0-9]+ ms)?\n")))
      << printed;
  const auto sinceLastReply =
      std::chrono::duration_cast<std::chrono::milliseconds>(seen - controller.LastBytesSentAt());
  EXPECT_GE(sinceLastReply.count(), 1200) << "never before its time";
  kill(session.Pid(), SIGTERM);
  EXPECT_EQ(session.Wait(), 0);
}

}  // namespace
}  // namespace stickbridge::testing
