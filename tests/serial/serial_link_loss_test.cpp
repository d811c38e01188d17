// When the link counts its port as lost, from what the port says of each
// call: the device gone on three passes in a row, a pass in which the device
// answered starting the count again, passing failures counting for nothing.
// The port here stands in at the operating system's seam and answers each
// call as the case's script says; the real ports' kinds of failure are
// tested on a hung-up pty and under Wine.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "serial/serial_link.h"
#include "serial/serial_port.h"
#include "tests/support/scripted_console.h"

namespace stickbridge::testing {
namespace {

using CallResult = SerialPort::CallResult;

constexpr CallResult kDone = CallResult::Done;
constexpr CallResult kPassing = CallResult::PassingFailure;
constexpr CallResult kGone = CallResult::DeviceGone;

// How one pass's calls go: the send, the queue query and, when the query
// says something is queued, the read.
struct Pass {
  CallResult send;
  CallResult queue;
  CallResult read = kDone;
  bool somethingQueued = false;
};

class ScriptedResultsPort : public SerialPort {
 public:
  OpenResult OpenExclusive(const char*) override {
    ++opens;
    if (!opensSucceed) {
      lastError_ = {"open", "COM1", 2, "No such file or directory"};
      return OpenResult::NotFound;
    }
    open = true;
    return OpenResult::Opened;
  }
  bool ReadSettings() override { return true; }
  bool ApplyLineSettings() override { return true; }
  bool Write(const std::uint8_t*, std::size_t) override { return Answer(Next().send); }
  void ClearError() override {}
  std::size_t QueuedCount() override {
    const Pass& pass = passes.at(passIndex_);
    return Answer(pass.queue) && pass.somethingQueued ? 10 : 0;
  }
  long Read(std::uint8_t*, std::size_t count) override {
    return Answer(passes.at(passIndex_).read) ? static_cast<long>(count) : -1;
  }
  void ClosePort() override {
    if (open) ++closes;
    open = false;
  }
  CallResult LastCallResult() const override { return last_; }
  const SystemError& LastError() const override { return lastError_; }

  std::vector<Pass> passes;
  bool opensSucceed = true;
  bool open = false;
  int opens = 0;
  int closes = 0;

 private:
  const Pass& Next() { return passes.at(++passIndex_); }
  bool Answer(CallResult result) {
    last_ = result;
    return result == kDone;
  }

  std::size_t passIndex_ = static_cast<std::size_t>(-1);
  CallResult last_ = kDone;
  SystemError lastError_;
};

struct LossCase {
  const char* name;
  std::vector<Pass> passes;
  int lostOnPass;  // 1 = the first; 0 never
};

void PrintTo(const LossCase& loss, std::ostream* out) { *out << loss.name; }

class SerialLinkLoss : public ::testing::TestWithParam<LossCase> {};

constexpr std::uint8_t kFrame[34] = {};

TEST_P(SerialLinkLoss, GoesDownOnTheThirdPassInARowThatFindsTheDeviceGone) {
  const LossCase& loss = GetParam();
  ScriptedResultsPort port;
  port.passes = loss.passes;
  ScriptedConsole console;
  SerialLink link(port, console);
  link.Open("COM1");
  ASSERT_TRUE(link.IsUp());

  int lostOnPass = 0;
  std::uint8_t buffer[256];
  for (std::size_t pass = 1; pass <= loss.passes.size(); ++pass) {
    link.Send(kFrame, sizeof kFrame);
    link.Receive(buffer, sizeof buffer);
    if (!link.IsUp()) {
      lostOnPass = static_cast<int>(pass);
      break;
    }
  }

  EXPECT_EQ(lostOnPass, loss.lostOnPass);
  EXPECT_EQ(port.closes, lostOnPass != 0 ? 1 : 0) << "a lost port is closed at once";
  link.Close();
  const std::string connected = "Creating serial connection\nFound serial port\nConnected to serial port\n";
  EXPECT_EQ(console.transcript, connected + (lostOnPass != 0 ? "" : "Closed serial connection\n"))
      << "the loss itself prints nothing; the bridge says it";
  EXPECT_EQ(console.errors, "");
}

const Pass kGoneSend = {kGone, kGone};
const Pass kGoodPass = {kDone, kDone};
const Pass kLineFull = {kPassing, kDone};
const Pass kAllPassing = {kPassing, kPassing};

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialLinkLoss,
    ::testing::Values(
        LossCase{"ThreeInARow", {kGoneSend, kGoneSend, kGoneSend, kGoodPass}, 3},
        LossCase{"TwoAreNotYetLoss", {kGoneSend, kGoneSend, kGoodPass, kGoneSend, kGoneSend, kGoodPass}, 0},
        LossCase{"ALineFullPassInBetweenStartsTheCountAgain",
                 {kGoneSend, kGoneSend, kLineFull, kGoneSend, kGoneSend, kLineFull},
                 0},
        LossCase{
            "PassesOfPassingFailuresOnlyLeaveTheCount", {kGoneSend, kAllPassing, kGoneSend, kAllPassing, kGoneSend}, 5},
        LossCase{"OnlyTheSendFindsItGone", {{kGone, kDone}, {kGone, kDone}, {kGone, kDone}}, 3},
        LossCase{"OnlyTheQueueQueryFindsItGone", {{kPassing, kGone}, {kDone, kGone}, {kPassing, kGone}}, 3},
        LossCase{"OnlyTheReadFindsItGone",
                 {{kDone, kDone, kGone, true}, {kDone, kDone, kGone, true}, {kDone, kDone, kGone, true}},
                 3},
        LossCase{"PassingFailuresNeverCount", std::vector<Pass>(300, kAllPassing), 0},
        LossCase{"AFullLineNeverCounts", std::vector<Pass>(300, kLineFull), 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SerialLinkReopen, IsSilentWhenItFailsAndCountsAfreshWhenItWorks) {
  ScriptedResultsPort port;
  port.passes = {kGoneSend, kGoneSend, kGoneSend, kGoneSend, kGoneSend, kGoodPass, kGoneSend};
  ScriptedConsole console;
  SerialLink link(port, console);
  link.Open("COM1");
  std::uint8_t buffer[256];
  for (int pass = 0; pass < 3; ++pass) {
    link.Send(kFrame, sizeof kFrame);
    link.Receive(buffer, sizeof buffer);
  }
  ASSERT_FALSE(link.IsUp());
  const std::string connected = "Creating serial connection\nFound serial port\nConnected to serial port\n";
  ASSERT_EQ(console.transcript, connected);

  port.opensSucceed = false;
  EXPECT_FALSE(link.Reopen("COM1"));
  EXPECT_FALSE(link.IsUp());
  EXPECT_EQ(console.transcript, connected) << "a failed try prints nothing";
  EXPECT_EQ(console.errors, "") << "nor its cause";

  port.opensSucceed = true;
  EXPECT_TRUE(link.Reopen("COM1"));
  EXPECT_TRUE(link.IsUp());
  EXPECT_EQ(console.transcript, connected + connected);
  // The count before the loss is not carried over.
  for (int pass = 0; pass < 4; ++pass) {
    link.Send(kFrame, sizeof kFrame);
    link.Receive(buffer, sizeof buffer);
    EXPECT_TRUE(link.IsUp()) << "pass " << pass + 1 << " after the reopen";
  }
  EXPECT_EQ(port.opens, 3);
  link.Close();
  EXPECT_EQ(console.transcript, connected + connected + "Closed serial connection\n");
  EXPECT_EQ(port.closes, 2);
}

}  // namespace
}  // namespace stickbridge::testing
