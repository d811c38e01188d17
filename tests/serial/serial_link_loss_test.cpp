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
#include "tests/support/scripted_port.h"

namespace stickbridge::testing {
namespace {

using CallResult = SerialPort::CallResult;

constexpr CallResult kDone = CallResult::Done;
constexpr CallResult kPassing = CallResult::PassingFailure;
constexpr CallResult kGone = CallResult::DeviceGone;
constexpr std::uint8_t kFrame[34] = {};

// How one pass's calls go: the send, the queue query and, when the query
// says something is queued, the read.
struct Pass {
  CallResult send;
  CallResult queue;
  CallResult read = kDone;
  bool somethingQueued = false;
};

// A port whose every call in a pass finds what the pass says.
class PassScriptedPort : public ScriptedPort {
 public:
  explicit PassScriptedPort(ScriptedConsole& clock) : ScriptedPort(&clock) {
    result = [this](Call call, int) {
      if (pass_ < 0) return kDone;
      const Pass& now = passes.at(static_cast<std::size_t>(pass_));
      switch (call) {
        case Call::kWrite:
          return now.send;
        case Call::kQuery:
        case Call::kAwait:  // a wait asks the same of the device as a query
          return now.queue;
        case Call::kRead:
          return now.read;
      }
      return kDone;
    };
  }
  // The next pass's calls begin.
  void BeginPass(std::size_t pass) {
    pass_ = static_cast<int>(pass);
    if (passes.at(pass).somethingQueued) Land(Bytes(10, 0x55));
  }

  std::vector<Pass> passes;

 private:
  int pass_ = -1;
};

// One pass of the poll cycle's calls on the link.
void Exchange(SerialLink& link, PassScriptedPort& port, std::size_t pass, ScriptedConsole& clock) {
  port.BeginPass(pass);
  std::uint8_t buffer[256];
  link.Send(kFrame, sizeof kFrame);
  link.Receive(buffer, sizeof buffer, 76, 10000, clock);
}

struct LossCase {
  const char* name;
  std::vector<Pass> passes;
  int lostOnPass;  // 1 = the first; 0 never
};

void PrintTo(const LossCase& loss, std::ostream* out) { *out << loss.name; }

class SerialLinkLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(SerialLinkLoss, GoesDownOnTheThirdPassInARowThatFindsTheDeviceGone) {
  const LossCase& loss = GetParam();
  ScriptedConsole console;
  PassScriptedPort port(console);
  port.passes = loss.passes;
  SerialLink link(port, console);
  link.Open("COM1");
  ASSERT_TRUE(link.IsUp());

  int lostOnPass = 0;
  for (std::size_t pass = 1; pass <= loss.passes.size(); ++pass) {
    Exchange(link, port, pass - 1, console);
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
  ScriptedConsole console;
  PassScriptedPort port(console);
  port.passes = {kGoneSend, kGoneSend, kGoneSend, kGoneSend, kGoneSend, kGoodPass, kGoneSend};
  SerialLink link(port, console);
  link.Open("COM1");
  for (std::size_t pass = 0; pass < 3; ++pass) Exchange(link, port, pass, console);
  ASSERT_FALSE(link.IsUp());
  const std::string connected = "Creating serial connection\nFound serial port\nConnected to serial port\n";
  ASSERT_EQ(console.transcript, connected);

  port.present = false;
  EXPECT_FALSE(link.Reopen("COM1"));
  EXPECT_FALSE(link.IsUp());
  EXPECT_EQ(console.transcript, connected) << "a failed try prints nothing";
  EXPECT_EQ(console.errors, "") << "nor its cause";

  port.present = true;
  EXPECT_TRUE(link.Reopen("COM1"));
  EXPECT_TRUE(link.IsUp());
  EXPECT_EQ(console.transcript, connected + connected);
  // The count before the loss is not carried over.
  for (std::size_t pass = 3; pass < 7; ++pass) {
    Exchange(link, port, pass, console);
    EXPECT_TRUE(link.IsUp()) << "pass " << pass - 2 << " after the reopen";
  }
  EXPECT_EQ(port.opens, 3);
  link.Close();
  EXPECT_EQ(console.transcript, connected + connected + "Closed serial connection\n");
  EXPECT_EQ(port.closes, 2);
}

}  // namespace
}  // namespace stickbridge::testing
