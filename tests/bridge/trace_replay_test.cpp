// A trace sent with a fault report, played to the poll cycle again: the
// replayed run makes the decisions the pilot's run made, pass for pass, and
// feeds the joystick the same values, so that the fault is a test.
#include "tests/support/trace_replay.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/bridge_run.h"
#include "bridge/run_trace.h"
#include "tests/support/bridge_run_fixture.h"
#include "tests/support/file_text.h"

namespace stickbridge::testing {
namespace {

std::string FixtureText(const std::string& name) {
  return FileText(std::string(STICKBRIDGE_TRACE_FIXTURES) + "/" + name);
}

// The report the values of a trace's line stand for.
Report ReportOf(const std::string& values) {
  Report report{};
  std::istringstream fields(values);
  char comma = 0;
  fields >> report.x >> comma >> report.y >> comma >> report.z >> comma >> report.rx >> comma >> report.button;
  return report;
}

// The replies drift later after their polls until one lands after the next
// poll's reply and is dropped as out of step, the line let go quiet before
// the next poll; one comes cut short and is dropped; one comes a pass late
// and is fed at the start of the next. No reply is fed out of its order.
TEST(TraceReplay, AReportedRunPlayedAgainDecidesEveryPassAsItDidAndFeedsTheSameValues) {
  const std::vector<TracedPass> reported = ReadTrace(FixtureText("replies_drifting_late.trace"));
  ASSERT_EQ(reported.size(), 10u);
  RecordingDriver driver;

  const std::vector<TracedPass> replayed = ReplayedTrace(reported, driver);

  ASSERT_EQ(replayed.size(), reported.size());
  std::vector<Report> fed;
  for (std::size_t i = 0; i < reported.size(); ++i) {
    EXPECT_EQ(replayed[i].did, reported[i].did) << "pass " << i + 1;
    EXPECT_EQ(replayed[i].lateValues, reported[i].lateValues) << "pass " << i + 1;
    EXPECT_EQ(replayed[i].values, reported[i].values) << "pass " << i + 1;
    EXPECT_EQ(replayed[i].late, reported[i].late) << "pass " << i + 1;
    EXPECT_EQ(replayed[i].got, reported[i].got) << "pass " << i + 1;
    for (const std::string* values : {&reported[i].lateValues, &reported[i].values}) {
      if (!values->empty()) fed.push_back(ReportOf(*values));
    }
  }
  EXPECT_EQ(driver.calls, RunCalls(fed));
  // What the report shows: the reply that came after a newer one was never fed.
  EXPECT_EQ(reported[4].did, "out-of-step,quiet-wait,fed");
  for (const Report& report : fed) EXPECT_NE(report.x, 1004) << "reply 4 came after reply 3 was fed in its place";
}

}  // namespace
}  // namespace stickbridge::testing
