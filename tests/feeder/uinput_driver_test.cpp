#include "feeder/linux/uinput_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "feeder/joystick_feeder.h"
#include "tests/support/scripted_console.h"

namespace stickbridge {
namespace {

using ::testing::ElementsAre;

struct Event {
  int type, code, value;
  bool operator==(const Event& other) const { return type == other.type && code == other.code && value == other.value; }
};
using Batch = std::vector<Event>;

std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{" << e.type << "," << e.code << "," << e.value << "}";
}

// The kernel's side, as the test sees it: what was created and every batch
// of events written, one entry per write.
struct KernelRecord {
  bool accessible = true;
  bool createSucceeds = true;
  std::vector<JoystickDescription> created;
  std::vector<Batch> writes;
  int destroyed = 0;
};

class RecordingKernel : public UinputKernel {
 public:
  explicit RecordingKernel(KernelRecord& record) : record_(record) {}
  bool UinputAccessible() override { return record_.accessible; }
  std::string KernelRelease() override { return "6.1.0-test"; }
  bool CreateDevice(const JoystickDescription& description) override {
    record_.created.push_back(description);
    return record_.createSucceeds;
  }
  bool WriteEvents(const input_event* events, std::size_t count) override {
    Batch batch;
    for (std::size_t i = 0; i < count; ++i) batch.push_back({events[i].type, events[i].code, events[i].value});
    record_.writes.push_back(batch);
    return true;
  }
  void DestroyDevice() override { ++record_.destroyed; }
  const SystemError& LastError() const override { return error_; }

 private:
  KernelRecord& record_;
  SystemError error_;
};

// Each test locks devices under a name of its own, so tests running side by
// side, and a real stickbridge, never see each other's devices.
std::string LockPrefix() {
  static int count = 0;
  return "stickbridge-test-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

// A folder of the test's own standing in for the user's runtime folder.
class LockFolder {
 public:
  LockFolder() {
    char name[] = "/tmp/stickbridge-locks-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~LockFolder() { std::filesystem::remove_all(path_); }
  LockFolder(const LockFolder&) = delete;
  LockFolder& operator=(const LockFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Every case with both kinds of lock: a lock file in the user's runtime
// folder, and the abstract socket name used where there is none.
enum class LockKind { kFile, kAbstract };

class UinputDriverTest : public ::testing::TestWithParam<LockKind> {
 protected:
  std::string Folder() const { return GetParam() == LockKind::kFile ? folder_.Path() : std::string(); }
  UinputDriver MakeDriver(KernelRecord& record) {
    return UinputDriver(std::make_unique<RecordingKernel>(record), prefix_, Folder());
  }
  const std::string prefix_ = LockPrefix();
  LockFolder folder_;
  KernelRecord record_;
  UinputDriver driver_{std::make_unique<RecordingKernel>(record_), prefix_, Folder()};
};

Batch Report(int x, int y, int z, int rx, int button) {
  return {{EV_ABS, ABS_X, x},
          {EV_ABS, ABS_Y, y},
          {EV_ABS, ABS_Z, z},
          {EV_ABS, ABS_RX, rx},
          {EV_KEY, BTN_TRIGGER, button},
          {EV_SYN, SYN_REPORT, 0}};
}

TEST_P(UinputDriverTest, TheDriverIsEnabledWhenUinputCanBeOpened) {
  EXPECT_TRUE(driver_.Enabled());
  record_.accessible = false;
  EXPECT_FALSE(driver_.Enabled());
}

TEST_P(UinputDriverTest, NamesTheKernel) {
  EXPECT_EQ(driver_.Vendor(), "Linux");
  EXPECT_EQ(driver_.Product(), "uinput");
  EXPECT_EQ(driver_.Version(), "6.1.0-test");
}

TEST_P(UinputDriverTest, DevicesOneToSixteenExist) {
  for (const int missing : {-1, 0, 17, 1000}) EXPECT_EQ(driver_.QueryStatus(missing), 3) << missing;
  for (int device = 1; device <= 16; ++device) EXPECT_EQ(driver_.QueryStatus(device), 1) << device;
  EXPECT_FALSE(driver_.Acquire(17));
  EXPECT_TRUE(record_.created.empty());
}

TEST_P(UinputDriverTest, AnAcquiredDeviceIsOwnedHereAndBusyForOthers) {
  ASSERT_TRUE(driver_.Acquire(4));
  KernelRecord otherRecord;
  UinputDriver other = MakeDriver(otherRecord);

  EXPECT_EQ(driver_.QueryStatus(4), 0);
  EXPECT_EQ(other.QueryStatus(4), 2);
  EXPECT_FALSE(other.Acquire(4));
  EXPECT_EQ(other.QueryStatus(5), 1);
  EXPECT_TRUE(otherRecord.created.empty());

  driver_.Relinquish(4);
  EXPECT_EQ(other.QueryStatus(4), 1);
  EXPECT_TRUE(other.Acquire(4));
}

TEST_P(UinputDriverTest, TheKernelFreesTheDeviceWhenItsHolderDies) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    KernelRecord childRecord;
    UinputDriver child(std::make_unique<RecordingKernel>(childRecord), prefix_, Folder());
    const char held = child.Acquire(2) ? 'y' : 'n';
    if (write(ready[1], &held, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');
  EXPECT_EQ(driver_.QueryStatus(2), 2);

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(driver_.QueryStatus(2), 1);
  close(ready[0]);
  close(ready[1]);
}

TEST_P(UinputDriverTest, AcquiringCreatesAJoystickCentredWithTheButtonUp) {
  ASSERT_TRUE(driver_.Acquire(3));

  ASSERT_EQ(record_.created.size(), 1u);
  const JoystickDescription& joystick = record_.created[0];
  EXPECT_EQ(joystick.name, "stickbridge joystick 3");
  EXPECT_EQ(joystick.bus, BUS_VIRTUAL);
  EXPECT_NE(joystick.vendor, 0);
  EXPECT_NE(joystick.product, 0);
  EXPECT_THAT(joystick.axes, ElementsAre(ABS_X, ABS_Y, ABS_Z, ABS_RX));
  EXPECT_EQ(joystick.axisMinimum, 0);
  EXPECT_EQ(joystick.axisMaximum, 2000);
  EXPECT_EQ(joystick.axisCentre, 1000);
  EXPECT_EQ(joystick.button, BTN_TRIGGER);
  EXPECT_TRUE(record_.writes.empty());
}

// The whole range is declared before the device is made, which then
// starts at that range's centre.
TEST_P(UinputDriverTest, ADeclaredRangeIsTheNewDevicesRange) {
  driver_.DeclareAxisRange(kFullAxisRange);
  ASSERT_TRUE(driver_.Acquire(1));
  ASSERT_EQ(record_.created.size(), 1u);
  EXPECT_EQ(record_.created[0].axisMinimum, 1);
  EXPECT_EQ(record_.created[0].axisMaximum, 32768);
  EXPECT_EQ(record_.created[0].axisCentre, 16384);
  driver_.Reset(1);
  EXPECT_EQ(record_.writes, std::vector<Batch>{Report(16384, 16384, 16384, 16384, 0)});
}

// The feeder asked for the whole range on a uinput joystick: the device is
// declared over it, and the controller's 0, 999, 1000 and 2000 reach the
// kernel scaled into it.
TEST_P(UinputDriverTest, TheFeedersWholeRangeReachesTheKernel) {
  testing::ScriptedConsole console;
  {
    JoystickFeeder feeder(driver_, console);
    feeder.Attach(1, true, true);
    ASSERT_TRUE(feeder.IsAttached());
    feeder.Feed({-1000, -1, 0, 1000, 780});
  }
  ASSERT_EQ(record_.created.size(), 1u);
  EXPECT_EQ(record_.created[0].axisMinimum, 1);
  EXPECT_EQ(record_.created[0].axisMaximum, 32768);
  EXPECT_EQ(record_.writes,
            (std::vector<Batch>{Report(16384, 16384, 16384, 16384, 0), Report(1, 16368, 16384, 32768, 1)}));
}

TEST_P(UinputDriverTest, AFailedCreateLeavesTheDeviceFree) {
  record_.createSucceeds = false;
  EXPECT_FALSE(driver_.Acquire(1));
  EXPECT_EQ(driver_.QueryStatus(1), 1);
  record_.createSucceeds = true;
  EXPECT_TRUE(driver_.Acquire(1));
}

TEST_P(UinputDriverTest, EachReportReachesTheKernelAsOneWholeFrame) {
  ASSERT_TRUE(driver_.Acquire(1));
  driver_.Reset(1);
  const struct {
    long x, y, z, rx;
    bool button;
  } reports[] = {{0, 2000, 1000, 999, true}, {1500, 10, -31768, 33767, true}, {1000, 1000, 1000, 1000, false}};
  std::vector<Batch> expected = {Report(1000, 1000, 1000, 1000, 0)};
  for (const auto& r : reports) {
    driver_.SetAxis(1, Axis::X, r.x);
    driver_.SetAxis(1, Axis::Y, r.y);
    driver_.SetAxis(1, Axis::Z, r.z);
    driver_.SetAxis(1, Axis::Rx, r.rx);
    EXPECT_EQ(record_.writes.size(), expected.size()) << "axes alone must not reach readers";
    driver_.SetButton(1, 1, r.button);
    expected.push_back(Report(r.x, r.y, r.z, r.rx, r.button));
  }
  EXPECT_EQ(record_.writes, expected);
}

TEST_P(UinputDriverTest, WritesForAnotherDeviceButtonOrAxisAreIgnored) {
  ASSERT_TRUE(driver_.Acquire(1));
  driver_.SetAxis(2, Axis::X, 5);
  driver_.SetAxis(1, static_cast<Axis>(0x34), 6);
  driver_.SetAxis(1, static_cast<Axis>(0x2F), 7);
  driver_.SetButton(1, 2, true);
  driver_.SetButton(2, 1, true);
  EXPECT_TRUE(record_.writes.empty());
  driver_.SetButton(1, 1, false);
  EXPECT_EQ(record_.writes, std::vector<Batch>{Report(1000, 1000, 1000, 1000, 0)})
      << "the axes keep their centred values";
}

TEST_P(UinputDriverTest, NothingIsWrittenBeforeAcquiring) {
  driver_.Reset(1);
  driver_.SetAxis(1, Axis::X, 5);
  driver_.SetButton(1, 1, true);
  driver_.Relinquish(1);
  EXPECT_TRUE(record_.writes.empty());
  EXPECT_EQ(record_.destroyed, 0);
}

TEST_P(UinputDriverTest, RelinquishingDestroysTheDeviceOnce) {
  ASSERT_TRUE(driver_.Acquire(6));
  driver_.Relinquish(5);
  EXPECT_EQ(record_.destroyed, 0);
  driver_.Relinquish(6);
  driver_.Relinquish(6);
  EXPECT_EQ(record_.destroyed, 1);
  EXPECT_EQ(driver_.QueryStatus(6), 1);
}

INSTANTIATE_TEST_SUITE_P(Locks, UinputDriverTest, ::testing::Values(LockKind::kFile, LockKind::kAbstract),
                         [](const auto& info) {
                           return std::string(info.param == LockKind::kFile ? "File" : "Abstract");
                         });

// Any local user may bind an abstract socket name, and so could hold every
// device number's lock before anyone else. The lock file in the user's own
// runtime folder is out of their reach: a name bound elsewhere blocks
// nothing.
TEST(UinputDriverLock, ANameBoundByAnotherUserBlocksNoDeviceOfThisOne) {
  const std::string prefix = LockPrefix();
  KernelRecord record;
  LockFolder folder;
  UinputDriver squatter(std::make_unique<RecordingKernel>(record), prefix, "");
  ASSERT_TRUE(squatter.Acquire(1));
  UinputDriver driver(std::make_unique<RecordingKernel>(record), prefix, folder.Path());
  EXPECT_EQ(driver.QueryStatus(1), 1);
  EXPECT_TRUE(driver.Acquire(1));
  EXPECT_TRUE(std::filesystem::exists(folder.Path() + "/" + prefix + "-joystick-1.lock"));
}

// Only a folder of this user's that no one else may write holds locks.
TEST(UinputDriverLock, TheRuntimeFolderIsUsedOnlyWhenItIsTheUsersOwn) {
  LockFolder folder;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string restore = saved != nullptr ? saved : "";
  ASSERT_EQ(chmod(folder.Path().c_str(), 0700), 0);
  setenv("XDG_RUNTIME_DIR", folder.Path().c_str(), 1);
  EXPECT_EQ(UserLockFolder(), folder.Path());
  ASSERT_EQ(chmod(folder.Path().c_str(), 0777), 0);
  EXPECT_EQ(UserLockFolder(), "") << "a folder others may write";
  setenv("XDG_RUNTIME_DIR", "relative/path", 1);
  EXPECT_EQ(UserLockFolder(), "");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(UserLockFolder(), "");
  if (saved != nullptr) setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
}

TEST(UinputDriverLifetime, ADriverGoneWithADeviceHeldDestroysIt) {
  KernelRecord record;
  const std::string prefix = LockPrefix();
  {
    UinputDriver driver(std::make_unique<RecordingKernel>(record), prefix);
    ASSERT_TRUE(driver.Acquire(1));
  }
  EXPECT_EQ(record.destroyed, 1);
  KernelRecord laterRecord;
  UinputDriver later(std::make_unique<RecordingKernel>(laterRecord), prefix);
  EXPECT_EQ(later.QueryStatus(1), 1);
}

}  // namespace
}  // namespace stickbridge
