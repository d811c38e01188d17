/*
 * Drives JoystickFeeder with a RecordingDriver that notes each call as text and a ScriptedConsole
 * that gathers what is printed, then compares both records whole, so an extra, missing or
 * reordered call or line fails a test. The attach tests script the driver's answers first and keep
 * the feeder in an inner scope, because its destructor prints the disconnect line and gives the
 * device back, and both must be on record before the checks. The feed tests go through a fixture
 * that attaches and then empties the records, which leaves only what Feed and Centre add.
 */
#include "feeder/joystick_feeder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/expected_text.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_console.h"

namespace stickbridge {
namespace {

using ::testing::ElementsAreArray;
using Calls = std::vector<std::string>;
using testing::DeviceAcquired;
using testing::kDriverFound;
using testing::kJoystickDisconnected;

// What an attach asks once the driver says it is enabled; when it says no, the first of these is
// the only one made.
const Calls kIdentityCalls = {"vJoyEnabled()", "GetvJoyManufacturerString()", "GetvJoyProductString()",
                              "GetvJoySerialNumberString()"};

// Takes the first list by value, so the shared kIdentityCalls stays as it is while the copy grows.
Calls Join(Calls first, const Calls& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The fields from enabled to acquires script the driver, deviceId is what is asked for, and the
// rest is the expected outcome. The transcript and calls stop short of the release, which the test
// adds itself as it is the same on every path.
struct AttachCase {
  const char* name;
  bool enabled;
  // 0 is owned by this feeder, 1 free, 2 owned by another, 3 not installed; other values, 4 and -1
  // among the cases, are a general error. Only 0 and 1 lead on to AcquireVJD.
  int status;
  bool acquires;
  int deviceId;
  bool attached;
  std::string transcript;
  Calls calls;
};

class FeederAttach : public ::testing::TestWithParam<AttachCase> {};

TEST_P(FeederAttach, ReportsEachStepAndReleasesAtTheEnd) {
  const AttachCase& c = GetParam();
  testing::RecordingDriver driver;
  driver.enabled = c.enabled;
  driver.status = c.status;
  driver.acquires = c.acquires;
  testing::ScriptedConsole console;
  {
    // The closing brace destroys the feeder; without this scope the disconnect line and
    // RelinquishVJD would come after the checks.
    JoystickFeeder feeder(driver, console);
    feeder.Attach(c.deviceId, false);
    EXPECT_EQ(feeder.IsAttached(), c.attached);
  }
  EXPECT_EQ(console.transcript, c.transcript + kJoystickDisconnected);
  // The device is relinquished even when it was never acquired: NotEnabled expects just
  // vJoyEnabled() and then RelinquishVJD(1).
  EXPECT_THAT(driver.calls, ElementsAreArray(Join(c.calls, {"RelinquishVJD(" + std::to_string(c.deviceId) + ")"})));
}

// Each case stops the attach at a different step. A device already owned here is still acquired
// and reset, a refused acquisition is never followed by ResetVJD, and a status that rules the
// device out is never followed by AcquireVJD.
INSTANTIATE_TEST_SUITE_P(
    Paths, FeederAttach,
    ::testing::Values(
        AttachCase{"Free", true, 1, true, 1, true, kDriverFound + DeviceAcquired(1),
                   Join(kIdentityCalls, {"GetVJDStatus(1)", "AcquireVJD(1)", "ResetVJD(1)"})},
        AttachCase{"OwnedHere", true, 0, true, 7, true,
                   std::string(kDriverFound) +
                       "vJoy Device 7 is already owned by this feeder\nAcquired vJoy Interface number 7\n",
                   Join(kIdentityCalls, {"GetVJDStatus(7)", "AcquireVJD(7)", "ResetVJD(7)"})},
        AttachCase{"NotEnabled", false, 1, true, 1, false, testing::kDriverNotEnabled, {"vJoyEnabled()"}},
        AttachCase{"OwnedElsewhere", true, 2, true, 3, false,
                   std::string(kDriverFound) + "vJoy Device 3 is already owned by another feeder\nCannot continue\n",
                   Join(kIdentityCalls, {"GetVJDStatus(3)"})},
        AttachCase{"Missing", true, 3, true, 2, false,
                   std::string(kDriverFound) + "vJoy Device 2 is not installed or disabled\nCannot continue\n",
                   Join(kIdentityCalls, {"GetVJDStatus(2)"})},
        AttachCase{"UnknownStatus", true, 4, true, 1, false,
                   std::string(kDriverFound) + "vJoy Device 1 general error\nCannot continue\n",
                   Join(kIdentityCalls, {"GetVJDStatus(1)"})},
        AttachCase{"NegativeStatus", true, -1, true, 16, false,
                   std::string(kDriverFound) + "vJoy Device 16 general error\nCannot continue\n",
                   Join(kIdentityCalls, {"GetVJDStatus(16)"})},
        AttachCase{"AcquireRefused", true, 1, false, 5, false,
                   std::string(kDriverFound) + "vJoy Device 5 is free\nFailed to acquire vJoy Interface number 5\n",
                   Join(kIdentityCalls, {"GetVJDStatus(5)", "AcquireVJD(5)"})}),
    [](const ::testing::TestParamInfo<AttachCase>& info) { return info.param.name; });

struct IdentityCase {
  const char* name;
  std::string manufacturer;
  std::string product;
  std::string version;
  // Only the driver's part of the output; the test puts the creating line before it and the
  // refusal and disconnect lines after it.
  std::string line;
};

class DriverIdentity : public ::testing::TestWithParam<IdentityCase> {};

// The driver's texts are outside input: missing ones print as empty, others
// in UTF-8, and none can make the line longer than its buffer.
TEST_P(DriverIdentity, PrintsTheDriversTexts) {
  testing::RecordingDriver driver;
  driver.manufacturer = GetParam().manufacturer;
  driver.product = GetParam().product;
  // The serial number text is what the line prints after "Ver:".
  driver.serialNumber = GetParam().version;
  driver.enabled = true;
  // Owned by another feeder, so the attach ends soon after the identity line and the rest of the
  // transcript is short and fixed.
  driver.status = 2;
  testing::ScriptedConsole console;
  {
    JoystickFeeder feeder(driver, console);
    // Logging is disabled here and the texts are still expected: the flag silences the lines of
    // Feed, not those of the attach.
    feeder.Attach(1, true);
  }
  EXPECT_EQ(console.transcript, testing::kCreatingJoystick + GetParam().line +
                                    "vJoy Device 1 is already owned by another feeder\nCannot continue\n" +
                                    kJoystickDisconnected);
}

const std::string kLongText(2000, 'v');
// 127 two-byte characters and one more, which would straddle the 255th byte.
const std::string kLongTwoByteText = [] {
  std::string text;
  // 200 characters of two bytes make 400 bytes, well past the limit. A cut at 255 would keep the
  // first byte of the 128th character alone, so 254 bytes are expected.
  for (int i = 0; i < 200; ++i) text += "\xc3\xbc";
  return text;
}();

// The limit holds for each text by itself, not for the line: after a vendor cut to 255 bytes the
// product and version still print in full.
INSTANTIATE_TEST_SUITE_P(
    Texts, DriverIdentity,
    ::testing::Values(IdentityCase{"Empty", "", "", "", "Driver found:\nVendor:, Product:, Ver:\n"},
                      IdentityCase{"Linux", "Linux", "uinput", "6.1.0-27-amd64",
                                   "Driver found:\nVendor:Linux, Product:uinput, Ver:6.1.0-27-amd64\n"},
                      IdentityCase{"NonAscii", "M\xc3\xbcller \xc3\x85", "\xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x8e\xae",
                                   "Driver found:\nVendor:M\xc3\xbcller \xc3\x85, Product:\xe6\x97\xa5\xe6\x9c\xac, "
                                   "Ver:\xf0\x9f\x8e\xae\n"},
                      IdentityCase{"VeryLong", kLongText, "p", "1",
                                   "Driver found:\nVendor:" + std::string(255, 'v') + ", Product:p, Ver:1\n"},
                      IdentityCase{
                          "VeryLongCutAtAWholeCharacter", "p", kLongTwoByteText, "1",
                          "Driver found:\nVendor:p, Product:" + kLongTwoByteText.substr(0, 254) + ", Ver:1\n"}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return info.param.name; });

// A failure's cause goes to standard error right after the failure's own
// line, which stays on standard output as it always was.
struct CauseCase {
  const char* name;
  bool enabled;
  bool acquires;
  // The whole output, disconnect line included, unlike the transcript of AttachCase.
  std::string transcript;
};

class FeederFailureCause : public ::testing::TestWithParam<CauseCase> {};

TEST_P(FeederFailureCause, FollowsTheFailureLineOnStandardError) {
  testing::RecordingDriver driver;
  driver.enabled = GetParam().enabled;
  driver.acquires = GetParam().acquires;
  // The expected line uses the call, the object and the text; the number 13 does not appear in it.
  driver.error = {"open", "/dev/uinput", 13, "Permission denied"};
  testing::ScriptedConsole console;
  {
    JoystickFeeder feeder(driver, console);
    feeder.Attach(2, false);
  }
  EXPECT_EQ(console.transcript, GetParam().transcript);
  // An exact match, so the cause is printed once and the release in the destructor adds nothing to
  // standard error.
  EXPECT_EQ(console.errors, "stickbridge: open /dev/uinput: Permission denied\n");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FeederFailureCause,
    ::testing::Values(CauseCase{"NotEnabled", false, true,
                                "Creating vJoy connection\nvJoy driver not enabled: Failed Getting vJoy attributes.\n"
                                "Disconnected from joystick\n"},
                      CauseCase{"NotAcquired", true, false,
                                std::string(kDriverFound) +
                                    "vJoy Device 2 is free\nFailed to acquire vJoy Interface number 2\n"
                                    "Disconnected from joystick\n"}),
    [](const ::testing::TestParamInfo<CauseCase>& info) { return info.param.name; });

// The driver's error is left as constructed, and the failed attach must then not print an empty or
// partial cause.
TEST(FeederFailureCause, AFailureWithoutACausePrintsNothingOnStandardError) {
  testing::RecordingDriver driver;
  driver.enabled = false;
  testing::ScriptedConsole console;
  {
    JoystickFeeder feeder(driver, console);
    feeder.Attach(1, false);
  }
  EXPECT_EQ(console.errors, "");
}

struct Report {
  std::int32_t lHori, lVert, rHori, rVert, switchValue;
};

class FeederFeed : public ::testing::Test {
 protected:
  // Clears both records after attaching, so that a test's expectations start at its first Feed.
  void Attach(bool disableLogging, bool fullRange = false) {
    feeder_.Attach(1, disableLogging, fullRange);
    driver_.calls.clear();
    console_.transcript.clear();
  }
  testing::RecordingDriver driver_;
  testing::ScriptedConsole console_;
  // Must stay the last member: it is built from the other two and its destructor still uses both,
  // and members are destroyed in reverse order of declaration.
  JoystickFeeder feeder_{driver_, console_};
};

TEST_F(FeederFeed, CentredSticksWithTheButtonOn) {
  Attach(false);
  feeder_.Feed({0, 0, 0, 0, 780});
  EXPECT_EQ(console_.transcript, "L vert: 1000  | L hori: 1000  | R vert: 1000  | R hori: 1000  | btn: 1\n");
  EXPECT_THAT(driver_.calls, ElementsAreArray(testing::RecordingDriver::FeedCalls(1000, 1000, 1000, 1000, 1)));
}

// Feed and FeedCalls take left horizontal, left vertical, right horizontal, right vertical, while
// the log line puts each vertical first. Every value is raised by 1000 without a limit, so -32768
// becomes -31768 and 32767 becomes 33767; different values on each axis would show a swap.
TEST_F(FeederFeed, EachStickReachesItsOwnAxisUnclamped) {
  Attach(false);
  feeder_.Feed({-1000, 1000, -32768, 32767, 5});
  feeder_.Feed({-1, 1, 2, -2, 0});
  EXPECT_EQ(console_.transcript,
            "L vert: 2000  | L hori: 0     | R vert: 33767 | R hori: -31768 | btn: 0\n"
            "L vert: 1001  | L hori: 999   | R vert: 998   | R hori: 1002  | btn: 0\n");
  EXPECT_THAT(driver_.calls, ElementsAreArray(Join(testing::RecordingDriver::FeedCalls(0, 2000, -31768, 33767, 0),
                                                   testing::RecordingDriver::FeedCalls(999, 1001, 1002, 998, 0))));
}

// 780 presses, -780 releases, and anything else keeps the state. So 5 at the start leaves the
// button off, the same 5 after 780 leaves it on, and the near misses 779, 781 and -779 change
// nothing.
TEST_F(FeederFeed, TheButtonLatchesOnAndOffOnlyAtExactValues) {
  Attach(false);
  const std::int32_t switches[] = {5, 780, 0, 5, 779, 781, -779, -780, 0, -780, 780};
  const int pressed[] = {0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1};
  Calls expected;
  std::string lines;
  for (std::size_t i = 0; i < std::size(switches); ++i) {
    feeder_.Feed({0, 0, 0, 0, switches[i]});
    expected = Join(expected, testing::RecordingDriver::FeedCalls(1000, 1000, 1000, 1000, pressed[i]));
    lines +=
        "L vert: 1000  | L hori: 1000  | R vert: 1000  | R hori: 1000  | btn: " + std::to_string(pressed[i]) + "\n";
  }
  EXPECT_THAT(driver_.calls, ElementsAreArray(expected));
  EXPECT_EQ(console_.transcript, lines);
}

TEST_F(FeederFeed, WithoutLoggingTheDeviceIsWrittenTheSame) {
  Attach(true);
  feeder_.Feed({-1000, 1000, 0, 12, 780});
  EXPECT_EQ(console_.transcript, "");
  EXPECT_THAT(driver_.calls, ElementsAreArray(testing::RecordingDriver::FeedCalls(0, 2000, 1000, 1012, 1)));
}

// A log line the console cannot take at once is dropped and counted; the
// joystick is written all the same.
TEST_F(FeederFeed, ALogLineTheConsoleRefusesIsDroppedAndCounted) {
  Attach(false);
  // The count starts at one and includes refused lines, so the second and third feeds lose theirs:
  // horizontal values 1001 and 1002 are missing from the transcript but still reach the driver.
  console_.refuseTryWrite = [](int line) { return line == 2 || line == 3; };
  Calls expected;
  for (std::int32_t i = 0; i < 4; ++i) {
    feeder_.Feed({i, 0, 0, 0, 0});
    expected = Join(expected, testing::RecordingDriver::FeedCalls(1000 + i, 1000, 1000, 1000, 0));
  }
  EXPECT_EQ(console_.transcript,
            "L vert: 1000  | L hori: 1000  | R vert: 1000  | R hori: 1000  | btn: 0\n"
            "L vert: 1000  | L hori: 1003  | R vert: 1000  | R hori: 1000  | btn: 0\n");
  EXPECT_EQ(feeder_.DroppedLogLines(), 2u);
  EXPECT_THAT(driver_.calls, ElementsAreArray(expected));

  // Attaches the same feeder again, without destroying it, to see the counter go back to zero.
  feeder_.Attach(1, false);
  EXPECT_EQ(feeder_.DroppedLogLines(), 0u) << "counted afresh for each attachment";
}

TEST_F(FeederFeed, WithoutLoggingNothingIsTriedSoNothingIsDropped) {
  Attach(true);
  console_.refuseTryWrite = [](int) { return true; };
  feeder_.Feed({0, 0, 0, 0, 0});
  // Tells a line that was never offered from one that was offered and refused, which the empty
  // transcript alone could not.
  EXPECT_EQ(console_.tryWrites, 0);
  EXPECT_EQ(feeder_.DroppedLogLines(), 0u);
}

// In the driver's whole range the controller's ends are the axis's ends,
// its centre the axis's centre; the log line keeps the controller's values.
TEST_F(FeederFeed, InTheWholeRangeEachAxisIsScaledAndHeldAtItsEnds) {
  // -1000 maps to 1, 0 to 16384 and 1000 to 32768, about 16 axis steps for each unit, so -1 gives
  // 16368. Values beyond the ends are held: -1001 is written as 1 though its log line shows -1.
  // The button stays pressed in the second feed because a switch value of 0 does not release it.
  Attach(false, true);
  feeder_.Feed({-1000, -1, 0, 1000, 780});
  feeder_.Feed({-32768, 32767, -1001, 1001, 0});
  EXPECT_EQ(console_.transcript,
            "L vert: 999   | L hori: 0     | R vert: 2000  | R hori: 1000  | btn: 1\n"
            "L vert: 33767 | L hori: -31768 | R vert: 2001  | R hori: -1    | btn: 1\n");
  EXPECT_THAT(driver_.calls, ElementsAreArray(Join(testing::RecordingDriver::FeedCalls(1, 16368, 16384, 32768, 1),
                                                   testing::RecordingDriver::FeedCalls(1, 32768, 1, 32768, 1))));
}

struct CentreCase {
  bool fullRange;
  long centre;
};

class FeederCentre : public FeederFeed, public ::testing::WithParamInterface<CentreCase> {};

// Feeds, centres, then feeds the same sticks with the switch at 0. That value keeps whatever the
// latch holds, so a last button of 0 proves that Centre cleared the latch and did not merely write
// a released button once.
TEST_P(FeederCentre, CentresTheSticksAndReleasesTheLatch) {
  const long centre = GetParam().centre;
  Attach(false, GetParam().fullRange);
  feeder_.Feed({-1000, 1000, 300, -300, 780});
  feeder_.Centre();
  // LastFed stays in the controller's values: 1000 is the centre here even when the device was
  // given 16384.
  EXPECT_EQ(feeder_.LastFed().x, 1000);
  EXPECT_FALSE(feeder_.LastFed().button);
  feeder_.Feed({-1000, 1000, 300, -300, 0});
  EXPECT_EQ(console_.transcript,
            "L vert: 2000  | L hori: 0     | R vert: 700   | R hori: 1300  | btn: 1\n"
            "L vert: 2000  | L hori: 0     | R vert: 700   | R hori: 1300  | btn: 0\n")
      << "no line for the centring, and the button is released until the switch says otherwise";
  const Calls centred = testing::RecordingDriver::FeedCalls(centre, centre, centre, centre, 0);
  // Three writes of five calls each. The second five are Centre's, and this check must stop the
  // test before the slice below could run past the end.
  ASSERT_EQ(driver_.calls.size(), 15u);
  EXPECT_THAT(Calls(driver_.calls.begin() + 5, driver_.calls.begin() + 10), ElementsAreArray(centred));
}

INSTANTIATE_TEST_SUITE_P(Ranges, FeederCentre, ::testing::Values(CentreCase{false, 1000}, CentreCase{true, 16384}));

}  // namespace
}  // namespace stickbridge
