// --trace in the real process: the stand-in build on a simulated controller
// answering from a thread. The run prints what it prints without a trace,
// and the file holds a line for each pass up to the stop, whatever the
// machine's pace; so the lines are matched by their form, and the replies
// and values in them exactly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "bridge/run_trace.h"
#include "tests/support/controller_sim.h"
#include "tests/support/expected_text.h"
#include "tests/support/file_text.h"
#include "tests/support/pty.h"
#include "tests/support/session.h"
#include "tests/support/trace_replay.h"

namespace stickbridge::testing {
namespace {

TEST(TraceSession, TheRunPrintsAsEverAndTheFileHoldsEveryPassUpToTheStop) {
  ControllerSim controller;
  DeviceFolder folder;
  folder.Link("ttyACM0", controller.SlavePath());
  const Bytes reply = ControllerSim::Reply(-1000, -1, 0, 1000, 780);
  controller.AnswerEveryPollWith(ControllerSim::Send(reply));
  controller.StartBackground(false);
  char traceFolder[] = "/tmp/stickbridge-trace-XXXXXX";
  ASSERT_NE(mkdtemp(traceFolder), nullptr);
  const std::string tracePath = std::string(traceFolder) + "/run.trace";

  Session::Options options;
  options.binary = STICKBRIDGE_STAND_IN;
  options.devices = folder.Path();
  options.arguments = {"-p", "1", "--no-pause", "-q", "--trace", tracePath};
  Session session(options);
  session.CloseInput();
  session.ReadUntil(kStandInSetUp);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (controller.PollFrames() < 30 && std::chrono::steady_clock::now() < deadline) usleep(2000);
  kill(session.Pid(), SIGTERM);
  EXPECT_EQ(session.Wait(), 0);
  controller.StopBackground();
  controller.Drain(std::chrono::milliseconds(50));

  EXPECT_EQ(session.ReadAll(), kStandInSetUp + kTeardown + kClosingDown);
  const std::string trace = FileText(tracePath);
  struct stat status {};
  ASSERT_EQ(stat(tracePath.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u) << "the pilot's alone until sent";
  std::system(("rm -rf '" + std::string(traceFolder) + "'").c_str());

  std::istringstream lines(trace);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line + "\n", kTraceHeader);
  const std::regex form("pass=([0-9]+) t=[0-9]+( late=\\+[0-9]+:([0-9a-f]{2})*)?( quiet=[0-9]+)? sent=\\+[0-9]+:" +
                        TraceHex(ControllerSim::kPollFrame) +
                        " got=\\+[0-9]+:([0-9a-f]{2})* did=[a-z,-]+( late-values=[0-9,]+)?( values=[0-9,]+)?");
  std::size_t passes = 0, fedWhole = 0;
  for (; std::getline(lines, line); ++passes) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, form)) << line;
    EXPECT_EQ(std::stoul(match[1]), passes + 1) << "no pass left out";
    const bool fedReply = line.find(" did=fed values=0,999,1000,2000,1") != std::string::npos;
    if (fedReply && line.find(":" + TraceHex(reply) + " did=") != std::string::npos) ++fedWhole;
  }
  // The controller answered every poll the process sent before the stop.
  EXPECT_EQ(passes, controller.PollFrames());
  EXPECT_GT(fedWhole, 0u) << trace.substr(0, 2000);
}

}  // namespace
}  // namespace stickbridge::testing
