// The live view of the real process on a terminal narrower than 80
// columns whose window is resized while it runs: the stand-in build (the
// real program with a stand-in joystick kernel) on a terminal of its own,
// a simulated controller answering from a thread. What the terminal got is
// read byte for byte: every drawing stays within one line of the window as
// it is, so nothing ever scrolls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/controller_sim.h"
#include "tests/support/expected_text.h"
#include "tests/support/pty.h"
#include "tests/support/session.h"

namespace stickbridge::testing {
namespace {

constexpr char kStarted[] = "Running...\r\nPress ESC to quit\r\n";
constexpr char kEnded[] = "\r\n\r\nDetected ESC, quitting...\r\n";

// The pieces between carriage returns: each drawing of the view, and the
// blanks that wipe it.
std::vector<std::string> Drawings(const std::string& text) {
  std::vector<std::string> drawings;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t next = text.find('\r', at);
    const std::size_t end = next == std::string::npos ? text.size() : next;
    if (end > at) drawings.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return drawings;
}

class LiveViewSession : public ::testing::Test {
 protected:
  LiveViewSession() {
    folder.Link("ttyACM0", controller.SlavePath());
    controller.AnswerEveryPollWith(ControllerSim::Send(ControllerSim::Reply(-1000, -1, 0, 1000, 780)));
    controller.StartBackground(false);
  }
  ~LiveViewSession() override { controller.StopBackground(); }

  Session::Options Options(int columns) const {
    Session::Options options;
    options.binary = STICKBRIDGE_STAND_IN;
    options.devices = folder.Path();
    options.arguments = {"-p", "1", "--no-pause", "--view"};
    options.onTerminal = true;
    options.columns = columns;
    return options;
  }

  // The drawings since the view began.
  static std::vector<std::string> ViewSoFar(const Session& session) {
    const std::size_t started = session.Raw().find(kStarted);
    if (started == std::string::npos) return {};
    return Drawings(session.Raw().substr(started + sizeof kStarted - 1));
  }
  // Waits (bounded) until the view has drawn count lines of this width
  // after the drawing numbered from.
  static bool AwaitDrawings(Session& session, std::size_t from, std::size_t width, int count) {
    for (int tries = 0; tries < 200; ++tries) {
      const std::vector<std::string> drawings = ViewSoFar(session);
      int seen = 0;
      for (std::size_t i = from; i < drawings.size(); ++i) seen += drawings[i].size() == width ? 1 : 0;
      if (seen >= count) return true;
      session.ReadUntil("\x01", std::chrono::milliseconds(50));
    }
    return false;
  }

  ControllerSim controller;
  DeviceFolder folder;
};

// 30 columns at the start, widened to 50, narrowed to 20. A drawing on its
// way when the window changed may still have the width before; once one of
// the new width came, every drawing after it has that width.
TEST_F(LiveViewSession, EveryDrawingStaysWithinTheWindowAsItIsResized) {
  Session session(Options(30));
  session.ReadUntil("Press ESC to quit\n");
  ASSERT_TRUE(AwaitDrawings(session, 0, 29, 3)) << ::testing::PrintToString(session.Raw());
  const std::size_t widened = ViewSoFar(session).size();
  session.Resize(50);
  ASSERT_TRUE(AwaitDrawings(session, widened, 49, 3)) << ::testing::PrintToString(session.Raw());
  const std::size_t narrowed = ViewSoFar(session).size();
  session.Resize(20);
  ASSERT_TRUE(AwaitDrawings(session, narrowed, 19, 3)) << ::testing::PrintToString(session.Raw());
  session.Type("\x1b");
  session.ReadUntil("Closing down...\n\n");
  EXPECT_EQ(session.Wait(), 0);

  const std::string& raw = session.Raw();
  const std::size_t viewAt = raw.find(kStarted) + sizeof kStarted - 1;
  const std::size_t endAt = raw.find(kEnded, viewAt);
  ASSERT_NE(endAt, std::string::npos) << ::testing::PrintToString(raw);
  // The wipe's closing carriage return is the first of the end's.
  const std::vector<std::string> drawings = Drawings(raw.substr(viewAt, endAt - viewAt));
  ASSERT_GE(drawings.size(), 10u);
  const std::string state = "(run |wait|lost) [ 0-9]{3}/[0-9 ]{3}";
  const std::regex at30(state + "    0  999 1000 {2}");
  const std::regex at50(state + " X    0 Y  999 Z 1000 Rx 2000 {8}");
  const std::regex at20(state + "    0  ");
  std::size_t width = 29;
  for (std::size_t i = 0; i + 1 < drawings.size(); ++i) {
    const std::string& drawing = drawings[i];
    EXPECT_EQ(drawing.find('\n'), std::string::npos) << "the view scrolled at drawing " << i;
    if (i >= widened && drawing.size() == 49) width = 49;
    if (i >= narrowed && drawing.size() == 19) width = 19;
    ASSERT_EQ(drawing.size(), width) << i << ": " << ::testing::PrintToString(drawing);
    const std::regex& form = width == 29 ? at30 : width == 49 ? at50 : at20;
    EXPECT_TRUE(std::regex_match(drawing, form)) << i << ": " << ::testing::PrintToString(drawing);
  }
  EXPECT_EQ(drawings.back(), std::string(19, ' ')) << "the wipe covers the last drawing";
}

}  // namespace
}  // namespace stickbridge::testing
