// The live view's line and its pace, each on its own; the run monitor that
// ties them and the failsafe to a feeder, on a scripted console.
#include "bridge/live_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/failsafe.h"
#include "bridge/run_view.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_console.h"

namespace stickbridge {
namespace {

// Formats at the default width, the whole line's. The text is taken by the returned length, so
// nothing here relies on a terminating null.
std::string Line(const ViewFigures& figures) {
  ViewLine line;
  const std::size_t length = FormatViewLine(figures, line);
  return std::string(line, length);
}

// The name also becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct LineCase {
  const char* name;
  ViewFigures figures;
  const char* line;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in a failure, where it
// would otherwise dump the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class ViewLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ViewLineTest, ShowsTheFiguresInEightyColumns) {
  const std::string line = Line(GetParam().figures);
  EXPECT_EQ(line, GetParam().line);
  // The line alone could pass with a wrong expectation in the table; this bound holds whatever the
  // table says. The width is 79, so even the longest line leaves the last of eighty columns free.
  EXPECT_LE(line.size(), kViewWidth);
}

// The two numbers after the state are replies fed, then polls, each for a second. A value at an
// end of 0 to 2000 has two marks on its side, one at least 250 from the centre has one, and 999
// has none. With a one-digit drop count the line takes 73 characters, so seven digits of
// 4294967295 fit in 79; the six extra characters of the out-of-range values leave room for only
// one. Other tests pick rows 4 and 5 by index, so keep these in place when adding cases.
const LineCase kLines[] = {
    {"CentredAtStart", {}, "run    0/0   X[  1000  ] Y[  1000  ] Z[  1000  ] Rx[  1000  ] B1 0 drop 0"},
    {"EndsAndJustOffCentre",
     {LinkState::kRunning, 100, 100, {0, 999, 1000, 2000, true}, 3},
     "run  100/100 X[##   0  ] Y[   999  ] Z[  1000  ] Rx[  2000##] B1 1 drop 3"},
    {"OneMarkFromAQuarterOfTheWay",
     {LinkState::kRunning, 98, 100, {749, 750, 1250, 1251, false}, 0},
     "run   98/100 X[ # 749  ] Y[ # 750  ] Z[  1250# ] Rx[  1251# ] B1 0 drop 0"},
    {"Waiting",
     {LinkState::kWaiting, 0, 0, {}, 0},
     "wait   0/0   X[  1000  ] Y[  1000  ] Z[  1000  ] Rx[  1000  ] B1 0 drop 0"},
    {"ADropCountTooLongIsCutAtTheWidth",
     {LinkState::kLost, 0, 0, {1000, 1000, 1000, 1000, false}, 4294967295UL},
     "lost   0/0   X[  1000  ] Y[  1000  ] Z[  1000  ] Rx[  1000  ] B1 0 drop 4294967"},
    {"ValuesBeyondTheRangeAreCutAtTheWidth",
     {LinkState::kRunning, 100, 100, {-31768, 34767, -31768, 34767, true}, 4294967295UL},
     "run  100/100 X[##-31768  ] Y[  34767##] Z[##-31768  ] Rx[  34767##] B1 1 drop 4"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ViewLineTest, ::testing::ValuesIn(kLines),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

// ViewWidthFor turns the terminal's columns into the characters a line may use: one fewer than the
// columns, at most 79, and 79 too when the columns are zero or negative.
std::string LineFor(const ViewFigures& figures, int columns) {
  ViewLine line;
  const std::size_t length = FormatViewLine(figures, line, ViewWidthFor(columns));
  return std::string(line, length);
}

// Values at both ends, just off the centre and on it, so that marks, padding and four-digit
// numbers all show in every form of the line.
const ViewFigures kAtTheEnds = {LinkState::kRunning, 100, 100, {0, 999, 1000, 2000, true}, 3};

struct WidthCase {
  int columns;
  const char* line;
};

void PrintTo(const WidthCase& c, std::ostream* out) { *out << c.columns << " columns"; }

class ViewLineWidthTest : public ::testing::TestWithParam<WidthCase> {};

// Each width where the line changes its form, and the one above it.
TEST_P(ViewLineWidthTest, DropsTheLeastNeededPartsToStayWithinTheTerminal) {
  const std::string line = LineFor(kAtTheEnds, GetParam().columns);
  EXPECT_EQ(line, GetParam().line);
  // Strictly less, because a character in the last column could make the terminal wrap. At one
  // column this leaves an empty line.
  EXPECT_LT(line.size(), static_cast<std::size_t>(GetParam().columns));
}

// A form of n characters needs n + 1 columns. The whole line has 73 and so needs 74; without the
// drop count it has 66 and needs 67; without the button 61 and 62. Next the marks shrink from two
// places to one, then the brackets go, then the letters, then the values from the last to the
// first, then the polls, then the replies fed. Only the state's word is cut inside, below four
// columns here.
const WidthCase kWidths[] = {
    {80, "run  100/100 X[##   0  ] Y[   999  ] Z[  1000  ] Rx[  2000##] B1 1 drop 3"},
    {74, "run  100/100 X[##   0  ] Y[   999  ] Z[  1000  ] Rx[  2000##] B1 1 drop 3"},
    {73, "run  100/100 X[##   0  ] Y[   999  ] Z[  1000  ] Rx[  2000##] B1 1"},
    {67, "run  100/100 X[##   0  ] Y[   999  ] Z[  1000  ] Rx[  2000##] B1 1"},
    {66, "run  100/100 X[##   0  ] Y[   999  ] Z[  1000  ] Rx[  2000##]"},
    {62, "run  100/100 X[##   0  ] Y[   999  ] Z[  1000  ] Rx[  2000##]"},
    {61, "run  100/100 X[#   0 ] Y[  999 ] Z[ 1000 ] Rx[ 2000#]"},
    {54, "run  100/100 X[#   0 ] Y[  999 ] Z[ 1000 ] Rx[ 2000#]"},
    {53, "run  100/100 X    0 Y  999 Z 1000 Rx 2000"},
    {42, "run  100/100 X    0 Y  999 Z 1000 Rx 2000"},
    {41, "run  100/100    0  999 1000 2000"},
    {33, "run  100/100    0  999 1000 2000"},
    {32, "run  100/100    0  999 1000"},
    {28, "run  100/100    0  999 1000"},
    {27, "run  100/100    0  999"},
    {23, "run  100/100    0  999"},
    {22, "run  100/100    0"},
    {20, "run  100/100    0"},
    {18, "run  100/100    0"},
    {17, "run  100/100"},
    {13, "run  100/100"},
    {12, "run  100"},
    {9, "run  100"},
    {8, "run"},
    {4, "run"},
    {3, "ru"},
    {2, "r"},
    {1, ""},
};

INSTANTIATE_TEST_SUITE_P(Columns, ViewLineWidthTest, ::testing::ValuesIn(kWidths),
                         [](const ::testing::TestParamInfo<WidthCase>& info) {
                           return std::to_string(info.param.columns);
                         });

TEST(ViewLineWidth, IsTodaysLineOnEightyColumnsOrMoreOrAnUnknownWidth) {
  // The last two have lines cut at the width, so the cut too must come out the same through both
  // ways of asking.
  const ViewFigures figures[] = {{}, kAtTheEnds, kLines[4].figures, kLines[5].figures};
  for (const ViewFigures& shown : figures) {
    for (const int columns : {0, -1, 80, 81, 132, 1000}) {
      EXPECT_EQ(LineFor(shown, columns), Line(shown)) << columns;
    }
  }
  EXPECT_EQ(ViewWidthFor(0), kViewWidth);
  EXPECT_EQ(ViewWidthFor(80), kViewWidth);
  EXPECT_EQ(ViewWidthFor(79), 78u);
}

// Narrower than the whole line, a figure is shown whole or not at all,
// and every line stays short of the terminal's last column.
TEST(ViewLineWidth, BelowEightyColumnsNoFigureIsCut) {
  const ViewFigures figures[] = {
      kLines[4].figures, kLines[5].figures, {LinkState::kWaiting, 1000, 1000, {0, 0, 0, 0, false}, 12}};
  for (const ViewFigures& shown : figures) {
    for (int columns = 1; columns < 80; ++columns) {
      EXPECT_LT(LineFor(shown, columns).size(), static_cast<std::size_t>(columns)) << columns;
    }
  }
  // With all ten digits of its drop count this line would take 82 characters, more than the 78
  // allowed, so the count goes as a whole instead of losing digits.
  EXPECT_EQ(LineFor(kLines[4].figures, 79), "lost   0/0   X[  1000  ] Y[  1000  ] Z[  1000  ] Rx[  1000  ] B1 0");
  EXPECT_EQ(LineFor(kLines[5].figures, 79), "run  100/100 X[##-31768  ] Y[  34767##] Z[##-31768  ] Rx[  34767##] B1 1");
  // At 70 columns 69 characters are allowed. With the button the line has 72, without it 67, so
  // the button goes and the wide values stay whole.
  EXPECT_EQ(LineFor(kLines[5].figures, 70), "run  100/100 X[##-31768  ] Y[  34767##] Z[##-31768  ] Rx[  34767##]");
  EXPECT_EQ(LineFor({LinkState::kLost, 0, 0, {}, 0}, 5), "lost");
  EXPECT_EQ(LineFor({LinkState::kLost, 0, 0, {}, 0}, 4), "los");
}

TEST(PassRates, CountTheLastWholeSecondOfTheClock) {
  PassRates rates;
  std::int64_t now = 0;
  // A second of 100 passes, 80 of them polls, 60 of those fed.
  for (int pass = 0; pass < 100; ++pass, now += 10000) {
    // The clock runs from 0 to 990 ms here, so no whole second has passed yet and each call
    // returns false.
    EXPECT_FALSE(rates.Pass(now, pass < 80, pass < 60)) << pass;
  }
  // The pass that ends a second counts in the next.
  EXPECT_TRUE(rates.Pass(now, true, true));
  EXPECT_EQ(rates.PollsPerSecond(), 80);
  EXPECT_EQ(rates.FedPerSecond(), 60);
  // Passes of 20 ms: 50 in the next second, every one a poll that fed.
  for (int pass = 0; pass < 49; ++pass) EXPECT_FALSE(rates.Pass(now += 20000, true, true));
  // This pass comes at 2000 ms and is no poll. The 50 are the pass at 1000 ms, which was held
  // over, and the 49 after it.
  EXPECT_TRUE(rates.Pass(now += 20000, false, false));
  EXPECT_EQ(rates.PollsPerSecond(), 50);
  EXPECT_EQ(rates.FedPerSecond(), 50);
}

// The view and the failsafe as the cycle drives them, over a scripted
// console whose clock moves 10 ms each pass, as the cycle's sleep moves it,
// and a feeder on a recording driver.
class ViewAndFailsafe : public ::testing::Test {
 protected:
  // The order matters: the view must exist before Output() is asked, or the feeder and the
  // failsafe would print past it, and the failsafe is built on the feeder. What attaching printed
  // and called is cleared, so the tests see only what their passes do.
  void Attach(const RunSettings& settings) {
    if (settings.view != RunSettings::LiveView::kOff) view_.emplace(console_, settings.view);
    feeder_.emplace(driver_, Output());
    feeder_->Attach(1, true);
    failsafe_.emplace(settings.failsafeMilliseconds, console_, *feeder_, Output());
    console_.transcript.clear();
    driver_.calls.clear();
  }
  // What the run prints through: the view when there is one.
  TextOutput& Output() { return view_ ? static_cast<TextOutput&>(*view_) : console_; }
  void LinkChanged(LinkState state) {
    if (state == LinkState::kRunning) failsafe_->LinkRunning();
    if (view_) view_->LinkChanged(state);
  }
  // Passes that feed a report, or read this many bytes that were none.
  void Polls(int passes, std::size_t count, bool fed) {
    // The byte count matters only for a poll that fed nothing: above zero it is a drop, at zero
    // just a poll without an answer.
    for (int pass = 0; pass < passes; ++pass) {
      if (fed) {
        feeder_->Feed({0, 0, 0, 0, 780});
        failsafe_->Fed();
      }
      PassEnded({true, fed, count > 0 && !fed});
    }
  }
  void Waits(int passes) {
    for (int pass = 0; pass < passes; ++pass) PassEnded({});
  }
  // One pass in the cycle's order. A reply is fed before this, so the look already knows of it;
  // the last report is read after the look, so the view is given what the feeder holds by then.
  // The clock moves last, which puts the first pass at the starting time.
  void PassEnded(const PassReport& pass) {
    failsafe_->Look();
    if (view_) view_->Passed(pass, feeder_->LastFed());
    console_.Sleep(10);
  }

  // Members are destroyed in reverse order, so the failsafe and the feeder go before the view, the
  // driver and the console they were built on.
  testing::ScriptedConsole console_;
  testing::RecordingDriver driver_;
  std::optional<RunView> view_;
  std::optional<JoystickFeeder> feeder_;
  std::optional<RunFailsafe> failsafe_;
};

TEST_F(ViewAndFailsafe, WithoutViewOrFailsafeItDoesNothing) {
  Attach({});
  Polls(200, 0, false);
  Waits(200);
  EXPECT_EQ(console_.transcript, "");
  EXPECT_EQ(console_.tryWrites, 0);
  EXPECT_TRUE(driver_.calls.empty());
}

TEST_F(ViewAndFailsafe, InPlaceTheViewIsDrawnOnceInTenPasses) {
  RunSettings options;
  options.view = RunSettings::LiveView::kInPlace;
  Attach(options);
  Polls(9, 76, true);
  EXPECT_EQ(console_.tryWrites, 0);
  Polls(1, 76, true);
  EXPECT_EQ(console_.tryWrites, 1);
  Polls(100, 76, true);
  // The eleventh drawing is made at 1090 ms. The tenth, at 990 ms, came before the first second
  // was over and still showed 0/0.
  EXPECT_EQ(console_.tryWrites, 11);
  // The last draw came after a second of the clock had its figures.
  const std::string last = "\rrun  100/100 X[  1000  ] Y[  1000  ] Z[  1000  ] Rx[  1000  ] B1 1 drop 0      ";
  ASSERT_GE(console_.transcript.size(), last.size());
  EXPECT_EQ(console_.transcript.substr(console_.transcript.size() - last.size()), last);
  EXPECT_EQ(console_.transcript.size(), 11 * (kViewWidth + 1));
}

TEST_F(ViewAndFailsafe, AViewTheOutputRefusedIsTriedAgainTenPassesLater) {
  RunSettings options;
  options.view = RunSettings::LiveView::kInPlace;
  Attach(options);
  // The first try comes on pass 10 and is refused. The next waits for pass 20 instead of following
  // on pass 11, so a blocked output is not tried on every pass.
  console_.refuseTryWrite = [](int attempt) { return attempt == 1; };
  Polls(19, 0, false);
  EXPECT_EQ(console_.tryWrites, 1);
  EXPECT_EQ(console_.transcript, "");
  Polls(1, 0, false);
  EXPECT_EQ(console_.tryWrites, 2);
  EXPECT_EQ(console_.transcript.size(), kViewWidth + 1);
}

TEST_F(ViewAndFailsafe, ALineOfTheRunWipesTheViewAndStandsAboveIt) {
  RunSettings options;
  options.view = RunSettings::LiveView::kInPlace;
  Attach(options);
  Print(Output(), "before any view\n");
  Polls(10, 76, true);
  // The first line has 16 characters and stands without a wipe, as nothing was drawn yet. The
  // second wipes the view; the third has nothing left to wipe.
  const std::string view = console_.transcript.substr(16);
  Print(Output(), "Lost serial connection\n");
  Print(Output(), "and another\n");
  EXPECT_EQ(console_.transcript, "before any view\n" + view + "\r" + std::string(kViewWidth, ' ') + "\r" +
                                     "Lost serial connection\nand another\n");
}

// Each drawing fits the terminal's width at its time; a wipe covers the
// line drawn, but never more than the terminal now holds.
TEST_F(ViewAndFailsafe, InPlaceTheViewFollowsTheTerminalsWidth) {
  RunSettings options;
  options.view = RunSettings::LiveView::kInPlace;
  Attach(options);
  const auto frame = [](const std::string& line, std::size_t width) {
    return "\r" + line + std::string(width - line.size(), ' ');
  };
  const auto wipe = [](std::size_t width) { return "\r" + std::string(width, ' ') + "\r"; };
  const std::string wholeLine = "X[  1000  ] Y[  1000  ] Z[  1000  ] Rx[  1000  ] B1 1 drop 0";
  std::string expected;

  // Forty columns allow 39 characters: the form with letters needs 41, the bare values 32. All the
  // passes here take under a second, so the rates stay 0/0.
  console_.columns = 40;
  Polls(10, 76, true);
  expected += frame("run    0/0   1000 1000 1000 1000", 39);
  console_.columns = 20;
  Polls(10, 76, true);
  expected += frame("run    0/0   1000", 19);
  console_.columns = 200;
  Print(Output(), "grown\n");
  // The wipe is 19 wide, as the last drawing was, although the terminal now has room for 79.
  expected += wipe(19) + "grown\n";
  Polls(10, 76, true);
  expected += frame("run    0/0   " + wholeLine, 79);
  console_.columns = 30;
  Print(Output(), "shrunk\n");
  // The last drawing was 79 wide, but a wipe that long would run over several lines of a terminal
  // of 30 columns.
  expected += wipe(29) + "shrunk\n";
  Polls(10, 76, true);
  expected += frame("run    0/0   1000 1000 1000", 29);
  EXPECT_EQ(console_.transcript, expected);
}

TEST_F(ViewAndFailsafe, ForALogTheViewIsALineASecond) {
  RunSettings options;
  options.view = RunSettings::LiveView::kLinePerSecond;
  Attach(options);
  LinkChanged(LinkState::kRunning);
  Polls(100, 76, true);
  Polls(100, 3, false);
  LinkChanged(LinkState::kLost);
  // The first of these passes, at 2000 ms, ends the second of bad replies: its line has the new
  // state with that second's rates, 0 fed of 100 polls. The last, at 3000 ms, ends a second
  // without polls, which is why there are 101.
  Waits(101);
  EXPECT_EQ(console_.transcript,
            "run  100/100 X[  1000  ] Y[  1000  ] Z[  1000  ] Rx[  1000  ] B1 1 drop 0\n"
            "lost   0/100 X[  1000  ] Y[  1000  ] Z[  1000  ] Rx[  1000  ] B1 1 drop 100\n"
            "lost   0/0   X[  1000  ] Y[  1000  ] Z[  1000  ] Rx[  1000  ] B1 1 drop 100\n");
}

TEST_F(ViewAndFailsafe, TheFailsafeCentresOnceAndTheViewShowsIt) {
  RunSettings options;
  options.failsafeMilliseconds = 100;
  Attach(options);
  Polls(1, 76, true);
  driver_.calls.clear();
  // The reply came at 0 ms, so these looks fall at 10 to 90 ms, all before the limit. The next, at
  // 100 ms, is the first to reach it.
  Polls(9, 0, false);
  EXPECT_EQ(console_.transcript, "");
  Polls(1, 0, false);
  EXPECT_EQ(console_.transcript, "No reply for 100 ms: sticks centred\n");
  EXPECT_EQ(driver_.calls, testing::RecordingDriver::FeedCalls(1000, 1000, 1000, 1000, 0));
  // Ten more seconds of silence add nothing to the five calls of the one centring.
  Waits(1000);
  EXPECT_EQ(driver_.calls.size(), 5u);
  Polls(1, 76, true);
  EXPECT_EQ(console_.transcript,
            "No reply for 100 ms: sticks centred\nReplies came again: sticks follow the controller\n");
}

TEST_F(ViewAndFailsafe, TheFailsafeWaitsForTheFirstPoll) {
  RunSettings options;
  options.failsafeMilliseconds = 100;
  Attach(options);
  // A second without polls is ten times the limit, but neither a running link nor a reply has been
  // reported to the failsafe, so there is no silence to measure.
  Waits(100);
  EXPECT_EQ(console_.transcript, "");
  EXPECT_TRUE(driver_.calls.empty());
}

}  // namespace
}  // namespace stickbridge
