#include "feeder/linux/uinput_driver.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "feeder/joystick_feeder.h"
#include "feeder/linux/lock_folder.h"
#include "tests/support/child_process.h"
#include "tests/support/holding_process.h"
#include "tests/support/scripted_console.h"

namespace stickbridge {
namespace {

using testing::BecomeUser;
using testing::ChildProcess;
using testing::HoldingProcess;
using testing::InChild;

using ::testing::ElementsAre;

// Holds what a test compares from an input_event and leaves out the timestamp, so that two batches
// can be equal whenever they were written.
struct Event {
  int type, code, value;
  bool operator==(const Event& other) const { return type == other.type && code == other.code && value == other.value; }
};
using Batch = std::vector<Event>;

// GoogleTest finds this operator when a comparison fails and prints events as {3,0,1000} instead
// of raw bytes.
std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << "{" << e.type << "," << e.code << "," << e.value << "}";
}

// The kernel's side, as the test sees it: what was created and every batch
// of events written, one entry per write.
struct KernelRecord {
  bool accessible = true;
  bool createSucceeds = true;
  bool writeSucceeds = true;
  SystemError error;  // the cause of a failure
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
    return record_.writeSucceeds;
  }
  void DestroyDevice() override { ++record_.destroyed; }
  const SystemError& LastError() const override { return record_.error; }

 private:
  KernelRecord& record_;
};

// Each test locks devices under a name of its own, so tests running side by
// side, and a real stickbridge, never see each other's devices.
std::string LockPrefix() {
  // The process id separates test programs running at once, and the counter separates calls within
  // one program: process 4242 gets stickbridge-test-4242-1, then stickbridge-test-4242-2.
  static int count = 0;
  return "stickbridge-test-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

// The locks stay in the user's lock folder after a device is let go, as a
// real run's do; the tests' own, named by this process, go when it ends.
// A forked child that exits leaves them to its parent.
class OwnLocksRemovedAtExit {
 public:
  ~OwnLocksRemovedAtExit() {
    if (getpid() != process_) return;
    SystemError error;
    const std::string folder = UserLockFolder(getuid(), error);
    if (folder.empty()) return;
    const std::string ours = "stickbridge-test-" + std::to_string(process_) + "-";
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
      if (entry.path().filename().string().rfind(ours, 0) == 0) std::filesystem::remove(entry.path(), ignored);
    }
  }

 private:
  const pid_t process_ = getpid();
};
const OwnLocksRemovedAtExit ownLocksRemovedAtExit;

// A folder of the test's own standing in for the user's runtime folder.
class LockFolder {
 public:
  LockFolder() {
    // mkdtemp replaces the X characters in place, so the name has to be a writable array and not a
    // string literal. The folder it makes has mode 0700.
    char name[] = "/tmp/stickbridge-locks-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~LockFolder() { std::filesystem::remove_all(path_); }
  // A copy would delete the same folder a second time, perhaps while the other object still uses
  // it.
  LockFolder(const LockFolder&) = delete;
  LockFolder& operator=(const LockFolder&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Member order matters: driver_ is built from prefix_, folder_ and record_, so they are declared
// before it. Destruction runs in reverse, so the driver lets go of its devices while the record
// and the lock folder still exist.
class UinputDriverTest : public ::testing::Test {
 protected:
  std::string Folder() const { return folder_.Path(); }
  // The result shares the fixture's prefix and folder, so it competes with driver_ for the same
  // locks, but it reports to a record of its own and the two can be told apart.
  UinputDriver MakeDriver(KernelRecord& record) {
    return UinputDriver(std::make_unique<RecordingKernel>(record), prefix_, Folder());
  }
  const std::string prefix_ = LockPrefix();
  LockFolder folder_;
  KernelRecord record_;
  UinputDriver driver_{std::make_unique<RecordingKernel>(record_), prefix_, Folder()};
};

// Builds the batch expected for one frame. Batches are compared element by element, so this order
// is part of what the tests demand, and SYN_REPORT comes last because it tells readers that the
// events before it belong together.
Batch Report(int x, int y, int z, int rx, int button) {
  return {{EV_ABS, ABS_X, x},
          {EV_ABS, ABS_Y, y},
          {EV_ABS, ABS_Z, z},
          {EV_ABS, ABS_RX, rx},
          {EV_KEY, BTN_TRIGGER, button},
          {EV_SYN, SYN_REPORT, 0}};
}

TEST_F(UinputDriverTest, TheDriverIsEnabledWhenUinputCanBeOpened) {
  EXPECT_TRUE(driver_.Enabled());
  // The flag changes under a live driver, so a driver that remembered its first answer would fail
  // the second check.
  record_.accessible = false;
  EXPECT_FALSE(driver_.Enabled());
}

TEST_F(UinputDriverTest, NamesTheKernel) {
  EXPECT_EQ(driver_.Vendor(), "Linux");
  EXPECT_EQ(driver_.Product(), "uinput");
  EXPECT_EQ(driver_.Version(), "6.1.0-test");
}

// Statuses are compared as plain numbers in these tests: 3 for a device outside 1 to 16, 1 for a
// free one, 0 for one held by this driver and 2 for one held by another. Acquiring 17 must fail
// before the kernel is asked to create anything.
TEST_F(UinputDriverTest, DevicesOneToSixteenExist) {
  for (const int missing : {-1, 0, 17, 1000}) EXPECT_EQ(driver_.QueryStatus(missing), 3) << missing;
  for (int device = 1; device <= 16; ++device) EXPECT_EQ(driver_.QueryStatus(device), 1) << device;
  EXPECT_FALSE(driver_.Acquire(17));
  EXPECT_TRUE(record_.created.empty());
}

// Both drivers live in one process, so the lock has to conflict between two openings of it.
// Ordinary fcntl record locks belong to the whole process and would let the second driver in.
TEST_F(UinputDriverTest, AnAcquiredDeviceIsOwnedHereAndBusyForOthers) {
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

TEST_F(UinputDriverTest, TheKernelFreesTheDeviceWhenItsHolderDies) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  ChildProcess holder = ChildProcess::Running([&] {
    KernelRecord childRecord;
    UinputDriver child(std::make_unique<RecordingKernel>(childRecord), prefix_, Folder());
    const char held = child.Acquire(2) ? 'y' : 'n';
    if (write(ready[1], &held, 1) != 1) return 1;
    pause();
    return 0;
  });
  ASSERT_TRUE(holder.Started());
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');
  EXPECT_EQ(driver_.QueryStatus(2), 2);

  holder.Signal(SIGKILL);
  holder.WaitToEnd();
  EXPECT_EQ(driver_.QueryStatus(2), 1);
  close(ready[0]);
  close(ready[1]);
}

TEST_F(UinputDriverTest, AcquiringCreatesAJoystickCentredWithTheButtonUp) {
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
  // Acquiring describes the centre to the kernel but sends no events; the first frame comes from
  // Reset or a button change.
  EXPECT_TRUE(record_.writes.empty());
}

// The whole range is declared before the device is made, which then
// starts at that range's centre.
TEST_F(UinputDriverTest, ADeclaredRangeIsTheNewDevicesRange) {
  // The range goes into the description passed to CreateDevice, so it must be declared before
  // Acquire. The expected centre is the midpoint rounded down: (1 + 32768) / 2 is 16384.5, giving
  // 16384, just as 0 to 2000 gives 1000.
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
TEST_F(UinputDriverTest, TheFeedersWholeRangeReachesTheKernel) {
  testing::ScriptedConsole console;
  {
    // The feeder is gone before the record is checked, so the comparison of writes also shows that
    // its end sends no further frame.
    JoystickFeeder feeder(driver_, console);
    feeder.Attach(1, true, true);
    ASSERT_TRUE(feeder.IsAttached());
    feeder.Feed({-1000, -1, 0, 1000, 780});
  }
  ASSERT_EQ(record_.created.size(), 1u);
  EXPECT_EQ(record_.created[0].axisMinimum, 1);
  EXPECT_EQ(record_.created[0].axisMaximum, 32768);
  // The first frame is the centring done while attaching, the second is the report. The expected
  // numbers fit 1 + v * 32767 / 2000 rounded down: 0 gives 1, 999 gives 16368.1 and so 16368, 1000
  // gives 16384.5 and so 16384, and 2000 gives 32768.
  EXPECT_EQ(record_.writes,
            (std::vector<Batch>{Report(16384, 16384, 16384, 16384, 0), Report(1, 16368, 16384, 32768, 1)}));
}

TEST_F(UinputDriverTest, AFailedCreateLeavesTheDeviceFree) {
  record_.createSucceeds = false;
  EXPECT_FALSE(driver_.Acquire(1));
  // The lock is taken per device, so a failed create has to give it back; otherwise the device
  // would look owned although nothing exists. The second Acquire shows that a retry then works.
  EXPECT_EQ(driver_.QueryStatus(1), 1);
  record_.createSucceeds = true;
  EXPECT_TRUE(driver_.Acquire(1));
}

// SetAxis only stores a value and SetButton sends the stored axes with the button, so the caller
// has to set the button last in each report. A reader then never sees X from one report beside Y
// from the one before.
TEST_F(UinputDriverTest, EachReportReachesTheKernelAsOneWholeFrame) {
  ASSERT_TRUE(driver_.Acquire(1));
  driver_.Reset(1);
  // The values -31768 and 33767 lie outside the declared 0 to 2000 and are expected unchanged, so
  // the driver must pass values on without clamping them. The first two rows both hold the button
  // down, which shows that a frame goes out even when the button's state has not changed.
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

TEST_F(UinputDriverTest, WritesForAnotherDeviceButtonOrAxisAreIgnored) {
  ASSERT_TRUE(driver_.Acquire(1));
  driver_.SetAxis(2, Axis::X, 5);
  driver_.SetAxis(1, static_cast<Axis>(0x34), 6);
  driver_.SetAxis(1, static_cast<Axis>(0x2F), 7);
  driver_.SetButton(1, 2, true);
  driver_.SetButton(2, 1, true);
  EXPECT_TRUE(record_.writes.empty());
  // Axis writes are silent until a button write, so the empty record above does not prove that 5,
  // 6 and 7 were dropped. This valid write flushes the stored axes, and a stray value would show
  // up in place of 1000.
  driver_.SetButton(1, 1, false);
  EXPECT_EQ(record_.writes, std::vector<Batch>{Report(1000, 1000, 1000, 1000, 0)})
      << "the axes keep their centred values";
}

// Axes only gather, so a report the kernel refuses is refused at its
// button, the call that writes it, with the kernel's cause.
TEST_F(UinputDriverTest, AReportTheKernelRefusesIsRefusedAtItsButtonWithTheKernelsCause) {
  ASSERT_TRUE(driver_.Acquire(1));
  record_.writeSucceeds = false;
  record_.error = {"write", "/dev/uinput", 19, "No such device"};
  EXPECT_TRUE(driver_.SetAxis(1, Axis::X, 5));
  EXPECT_FALSE(driver_.SetButton(1, 1, true));
  EXPECT_EQ(driver_.LastError().call, "write");
  EXPECT_EQ(driver_.LastError().code, 19);
  record_.writeSucceeds = true;
  EXPECT_TRUE(driver_.SetButton(1, 1, true));
  EXPECT_FALSE(driver_.SetAxis(2, Axis::X, 5)) << "a device not held takes nothing";
  EXPECT_FALSE(driver_.SetButton(1, 2, true));
}

TEST_F(UinputDriverTest, NothingIsWrittenBeforeAcquiring) {
  driver_.Reset(1);
  driver_.SetAxis(1, Axis::X, 5);
  driver_.SetButton(1, 1, true);
  driver_.Relinquish(1);
  EXPECT_TRUE(record_.writes.empty());
  EXPECT_EQ(record_.destroyed, 0);
}

TEST_F(UinputDriverTest, RelinquishingDestroysTheDeviceOnce) {
  ASSERT_TRUE(driver_.Acquire(6));
  // Device 5 was not acquired, so giving it up must leave device 6 alone; the repeated call for 6
  // below must likewise find nothing left to destroy.
  driver_.Relinquish(5);
  EXPECT_EQ(record_.destroyed, 0);
  driver_.Relinquish(6);
  driver_.Relinquish(6);
  EXPECT_EQ(record_.destroyed, 1);
  EXPECT_EQ(driver_.QueryStatus(6), 1);
}

constexpr uid_t kUser = 65534;

// The mode and owner of a folder, "0700 65534".
std::string ModeAndOwner(const std::string& path) {
  struct stat status;
  // lstat reports on a link itself, where stat would follow it and show the mode and owner of its
  // target.
  if (lstat(path.c_str(), &status) != 0) return "missing";
  char text[32];
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a
  // folder with st_mode 040700 reads as 0700.
  std::snprintf(text, sizeof text, "%04o %u", static_cast<unsigned>(status.st_mode & 07777),
                static_cast<unsigned>(status.st_uid));
  return text;
}

// Two users of a system of the test's own, and the places their locks were
// once kept in: a child process in a mount namespace of its own, with
// empty /tmp and /run (no user has a runtime folder yet) and a password
// database that gives each user a home below /tmp/homes. The processes it
// starts are the users' runs. Returns what work returns, or "cannot here".
constexpr uid_t kAlice = 61001;
constexpr uid_t kBob = 61002;
constexpr char kHomes[] = "/tmp/homes";
const std::string kAliceHome = std::string(kHomes) + "/alice";
const std::string kAliceLocks = kAliceHome + "/.local/state/stickbridge";
const std::string kPasswd =
    "root:x:0:0:root:/tmp/homes/root:/bin/sh\n"
    "alice:x:61001:61001::/tmp/homes/alice:/bin/sh\n"
    "bob:x:61002:61002::/tmp/homes/bob:/bin/sh\n";

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  return std::fclose(file) == 0 && written;
}

void MakeFolder(const std::string& path, uid_t owner, mode_t mode) {
  mkdir(path.c_str(), mode);
  chmod(path.c_str(), mode);
  if (chown(path.c_str(), owner, owner) != 0) std::perror(path.c_str());
}

template <typename Work>
std::string InSystemOfTwoUsers(Work work, const std::string& passwd = kPasswd) {
  if (geteuid() != 0) return "cannot here";
  return InChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 || mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0 ||
        !WriteFile("/tmp/passwd", passwd) || mount("/tmp/passwd", "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      return std::string("cannot here");
    }
    // A password database the files alone do not answer for (nscd, sssd)
    // would not be the test's.
    const struct passwd* root = getpwuid(0);
    if (root == nullptr || std::string(root->pw_dir) != std::string(kHomes) + "/root")
      return std::string("cannot here");
    mkdir("/run/user", 0755);
    MakeFolder(kHomes, 0, 0755);
    MakeFolder(std::string(kHomes) + "/root", 0, 0700);
    MakeFolder(kAliceHome, kAlice, 0700);
    MakeFolder(std::string(kHomes) + "/bob", kBob, 0755);
    return work();
  });
}

// A run of user uid with nothing of the user's in its environment, as cron
// or su -c starts it, or with the environment given.
void BecomeRun(uid_t uid, const std::vector<std::pair<const char*, std::string>>& environment = {}) {
  clearenv();
  for (const auto& [name, value] : environment) setenv(name, value.c_str(), 1);
  if (uid != 0 && !BecomeUser(uid)) _exit(4);
}

// What a run, as setUp makes it, finds of joystick 1 and whether it can
// have it.
template <typename SetUp>
std::string DeviceOneForRun(const std::string& prefix, SetUp setUp) {
  return InChild([&] {
    setUp();
    KernelRecord record;
    UinputDriver driver(std::make_unique<RecordingKernel>(record), prefix);
    const int status = driver.QueryStatus(1);
    const std::string cause = driver.LastError().IsSet() ? " (" + driver.LastError().text + ")" : "";
    return std::string(status == JoystickDriver::kFree ? "free" : "not free") + cause +
           (driver.Acquire(1) ? ", acquired" : ", not acquired");
  });
}

// What another user leaves where a user without a login session had its
// locks, /tmp/stickbridge-UID, before that user's first run.
struct Squat {
  const char* name;
  std::function<void(const std::string& place)> plant;
};

void PrintTo(const Squat& squat, std::ostream* out) { *out << squat.name; }

class LockSquat : public ::testing::TestWithParam<Squat> {};

TEST_P(LockSquat, NoOtherUserKeepsAUserWithoutASessionFromItsDevices) {
  const std::string prefix = LockPrefix();
  const std::string seen = InSystemOfTwoUsers([&] {
    const std::string place = "/tmp/stickbridge-" + std::to_string(kAlice);
    const std::string planted = InChild([&] {
      BecomeRun(kBob);
      GetParam().plant(place);
      struct stat status;
      return std::string(lstat(place.c_str(), &status) == 0 && status.st_uid == kBob ? "planted" : "not planted");
    });
    const std::string alice = DeviceOneForRun(prefix, [] { BecomeRun(kAlice); });
    // Bob cannot reach into Alice's locks to hold one of her devices.
    const std::string bobReaches = InChild([&] {
      BecomeRun(kBob);
      const int lock = open((kAliceLocks + "/" + prefix + "-joystick-1.lock").c_str(), O_RDONLY);
      return std::string(lock >= 0 ? "bob reaches her lock" : "bob does not reach her lock");
    });
    return planted + "; alice: " + alice + "; her locks " + ModeAndOwner(kAliceLocks) + "; " + bobReaches;
  });
  if (seen == "cannot here") GTEST_SKIP() << "needs root and mount namespaces, to be two users of a system of its own";
  EXPECT_EQ(seen, "planted; alice: free, acquired; her locks 0700 61001; bob does not reach her lock");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockSquat,
    ::testing::Values(Squat{"AFolderOfHis", [](const std::string& place) { mkdir(place.c_str(), 0777); }},
                      Squat{"AFolderOfHisAnyoneMayWrite",
                            [](const std::string& place) {
                              mkdir(place.c_str(), 0777);
                              chmod(place.c_str(), 0777);
                            }},
                      Squat{"ALinkToAFolderOfHis",
                            [](const std::string& place) {
                              mkdir("/tmp/bobs", 0700);
                              symlink("/tmp/bobs", place.c_str());
                            }},
                      Squat{"APlainFile",
                            [](const std::string& place) { close(open(place.c_str(), O_CREAT | O_WRONLY, 0644)); }}),
    [](const auto& info) { return std::string(info.param.name); });

// What may change between two runs of one user: a login session begins or
// ends, the environment names other folders. The second run finds device 1
// the first holds owned by another feeder all the same.
struct BetweenRuns {
  const char* name;
  bool sessionAtFirst;
  bool sessionAtSecond;
  std::vector<std::pair<const char*, std::string>> firstEnvironment;
};

void PrintTo(const BetweenRuns& between, std::ostream* out) { *out << between.name; }

class OneLockFolder : public ::testing::TestWithParam<BetweenRuns> {};

TEST_P(OneLockFolder, TwoRunsOfOneUserSeeEachOthersLocks) {
  const BetweenRuns& between = GetParam();
  const std::string prefix = LockPrefix();
  const std::string runtime = "/run/user/" + std::to_string(kAlice);
  const std::string seen = InSystemOfTwoUsers([&] {
    if (between.sessionAtFirst) MakeFolder(runtime, kAlice, 0700);
    const HoldingProcess first("first-run", [&] {
      BecomeRun(kAlice, between.firstEnvironment);
      KernelRecord record;
      // Held until the process ends.
      auto* driver = new UinputDriver(std::make_unique<RecordingKernel>(record), prefix);
      return driver->Acquire(1);
    });
    if (!first.Holding()) return std::string("the first run has no device 1");
    if (between.sessionAtSecond) MakeFolder(runtime, kAlice, 0700);
    // The login manager takes the runtime folder away at the session's end.
    if (!between.sessionAtSecond) std::filesystem::remove_all(runtime);
    return DeviceOneForRun(prefix, [] { BecomeRun(kAlice); });
  });
  if (seen == "cannot here") GTEST_SKIP() << "needs root and mount namespaces, to be a user of a system of its own";
  EXPECT_EQ(seen, "not free, not acquired");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneLockFolder,
    ::testing::Values(BetweenRuns{"ASessionBeginsBetween", false, true, {}},
                      BetweenRuns{"ASessionEndsBetween", true, false, {}},
                      BetweenRuns{"TheFirstsEnvironmentNamesOtherFolders",
                                  true,
                                  true,
                                  {{"HOME", "/tmp"}, {"XDG_RUNTIME_DIR", "/tmp"}, {"XDG_STATE_HOME", "/tmp"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Joystick 1 as a run of Alice's with the program's own lock names finds
// it: on this machine, or, with another machine id bound over
// /etc/machine-id, on another machine that mounts the same home (over NFS,
// whose locks the server keeps for every machine at once).
std::string DeviceOneOnMachine(const char* otherMachineId) {
  return InChild([&] {
    if (otherMachineId != nullptr &&
        (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         !WriteFile("/tmp/other-machine-id", otherMachineId) ||
         mount("/tmp/other-machine-id", "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0)) {
      return std::string("cannot here");
    }
    BecomeRun(kAlice);
    KernelRecord record;
    UinputDriver driver(std::make_unique<RecordingKernel>(record));
    return std::string(driver.QueryStatus(1) == JoystickDriver::kFree ? "free" : "not free");
  });
}

// A uinput device is the kernel's that made it: a run on another machine
// that shares the home has a joystick 1 of its own to take.
TEST(UinputDriverLock, MachinesSharingAHomeEachHaveTheirOwnDevices) {
  const std::string seen = InSystemOfTwoUsers([] {
    const HoldingProcess here("first-run", [] {
      BecomeRun(kAlice);
      auto* record = new KernelRecord;
      // Held until the process ends.
      auto* driver = new UinputDriver(std::make_unique<RecordingKernel>(*record));
      return driver->Acquire(1);
    });
    if (!here.Holding()) return std::string("the first run has no device 1");
    const std::string elsewhere = DeviceOneOnMachine("0123456789abcdef0123456789abcdef\n");
    if (elsewhere == "cannot here") return elsewhere;
    return "this machine: " + DeviceOneOnMachine(nullptr) + "; another: " + elsewhere;
  });
  if (seen == "cannot here") GTEST_SKIP() << "needs root, mount namespaces and /etc/machine-id";
  EXPECT_EQ(seen, "this machine: not free; another: free");
}

// Root's locks need no /run: in a minimal container /run may be missing,
// or read-only.
TEST(RootsLocks, NeedNoRun) {
  const std::string prefix = LockPrefix();
  const std::string seen = InSystemOfTwoUsers([&] {
    if (mount("tmpfs", "/run", "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) != 0) return std::string("cannot here");
    const std::string first = DeviceOneForRun(prefix, [] { BecomeRun(0); });
    return first + "; in " + ModeAndOwner("/tmp/homes/root/.local/state/stickbridge");
  });
  if (seen == "cannot here") GTEST_SKIP() << "needs root and mount namespaces, to be root of a system of its own";
  EXPECT_EQ(seen, "free, acquired; in 0700 0");
}

// The feeder's lines, as a console shows them.
struct RecordedOutput : TextOutput {
  void Write(const char* text, std::size_t length) override { transcript.append(text, length); }
  void WriteError(const char* text, std::size_t length) override { errors.append(text, length); }
  std::string transcript, errors;
};

const std::string kOwnedElsewhere =
    "Creating vJoy connection\nDriver found:\nVendor:Linux, Product:uinput, Ver:6.1.0-test\n"
    "vJoy Device 1 is already owned by another feeder\nCannot continue\n";

// A user whose locks have no fit place keeps the device's line, with the
// real cause and what to do about it on standard error.
struct NoPlace {
  const char* name;
  std::function<void()> setUp;  // as root, before the run
  std::string errors;
  std::string passwd = kPasswd;
};

void PrintTo(const NoPlace& noPlace, std::ostream* out) { *out << noPlace.name; }

class LockNoPlace : public ::testing::TestWithParam<NoPlace> {};

TEST_P(LockNoPlace, KeepsTheOwnedLineAndSaysWhyAndWhatToDo) {
  const NoPlace& noPlace = GetParam();
  const std::string prefix = LockPrefix();
  const std::string seen = InSystemOfTwoUsers(
      [&] {
        noPlace.setUp();
        return InChild([&] {
          BecomeRun(kAlice, {{"HOME", "/tmp"}});
          KernelRecord record;
          UinputDriver driver(std::make_unique<RecordingKernel>(record), prefix);
          RecordedOutput output;
          JoystickFeeder feeder(driver, output);
          feeder.Attach(1, false);
          return output.transcript + "|" + output.errors;
        });
      },
      noPlace.passwd);
  if (seen == "cannot here") GTEST_SKIP() << "needs root and mount namespaces, to be a user of a system of its own";
  EXPECT_EQ(seen, kOwnedElsewhere + "|" + noPlace.errors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockNoPlace,
    ::testing::Values(
        NoPlace{"NoEntryInThePasswordDatabase", [] {},
                "stickbridge: getpwuid_r user 61001: no entry in the password database\n"
                "stickbridge: the device locks live in the user's home folder: give user 61001 an entry with a "
                "home in the password database\n",
                "root:x:0:0:root:/tmp/homes/root:/bin/sh\n"},
        NoPlace{"AHomeThatDoesNotExist", [] { rmdir(kAliceHome.c_str()); },
                "stickbridge: open /tmp/homes/alice: No such file or directory\n"
                "stickbridge: the password database gives this user the home /tmp/homes/alice, which does not "
                "exist\n"},
        NoPlace{"AHomeOthersMayWrite", [] { chmod(kAliceHome.c_str(), 01777); },
                "stickbridge: open /tmp/homes/alice: others than its owner may write it (mode 1777)\n"
                "stickbridge: no one else may write the folders the device locks live in: chmod go-w "
                "/tmp/homes/alice\n"},
        NoPlace{"AHomeOfAnotherUser", [] { MakeFolder(kAliceHome, kBob, 0755); },
                "stickbridge: open /tmp/homes/alice: it belongs to user 61002, not to user 61001\n"
                "stickbridge: the device locks need folders of this user's own: sudo chown 61001 "
                "/tmp/homes/alice\n"},
        NoPlace{"AFolderOnTheWayOfAnotherUser",
                [] {
                  MakeFolder(kAliceHome + "/.local", kAlice, 0755);
                  MakeFolder(kAliceHome + "/.local/state", kBob, 0755);
                },
                "stickbridge: open /tmp/homes/alice/.local/state: it belongs to user 61002, not to user 61001\n"
                "stickbridge: the device locks need folders of this user's own: sudo chown 61001 "
                "/tmp/homes/alice/.local/state\n"},
        NoPlace{"ALinkOnTheWay",
                [] {
                  MakeFolder("/tmp/elsewhere", kAlice, 0700);
                  symlink("/tmp/elsewhere", (kAliceHome + "/.local").c_str());
                },
                "stickbridge: open /tmp/homes/alice/.local: Not a directory\n"
                "stickbridge: the device locks live in /tmp/homes/alice/.local/state/stickbridge, made of folders "
                "of this user's own, and a link or a file stands in the way: move it away\n"},
        NoPlace{"AHomeTheUserMayNotWrite", [] { MakeFolder(kAliceHome, 0, 0755); },
                "stickbridge: mkdir /tmp/homes/alice/.local: Permission denied\n"
                "stickbridge: the device locks live in /tmp/homes/alice/.local/state/stickbridge: this user must "
                "be able to make it in /tmp/homes/alice\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Without XDG_RUNTIME_DIR (sudo, cron, a bare ssh command) the locks were
// abstract socket names, which any local user may bind before anyone else.
TEST(UinputDriverLock, NoOtherUserCanHoldADeviceOfThisOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
  unsetenv("XDG_RUNTIME_DIR");
  const std::string prefix = LockPrefix();
  SystemError error;
  const std::string rootsLocks = UserLockFolder(0, error);
  ASSERT_FALSE(rootsLocks.empty()) << error.text;
  const HoldingProcess squatter("squatter", [&prefix, &rootsLocks] {
    if (!BecomeUser(kUser)) return false;
    // The name of root's device 1 as it was, and a file in root's folder.
    const int name = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string text = prefix + "/0/joystick/1";
    std::memcpy(address.sun_path + 1, text.data(), text.size());
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
    const bool bound = bind(name, reinterpret_cast<const sockaddr*>(&address), size) == 0;
    const int file = open((rootsLocks + "/" + prefix + "-joystick-1.lock").c_str(), O_RDWR | O_CREAT, 0666);
    return bound && file < 0;
  });
  ASSERT_TRUE(squatter.Holding());
  KernelRecord record;
  UinputDriver driver(std::make_unique<RecordingKernel>(record), prefix);
  EXPECT_EQ(driver.QueryStatus(1), JoystickDriver::kFree);
  EXPECT_TRUE(driver.Acquire(1));
}

// One user's instances all lock in the same place, with a runtime folder
// named in the environment or not: one joystick 1 for the user, not two.
TEST(UinputDriverLock, OneUserHasOneLockHomeWhateverTheEnvironment) {
  const std::string prefix = LockPrefix();
  LockFolder runtime;
  // A private folder of the user's own would be a fitting lock home, so if it is not used, that is
  // not because of its mode.
  ASSERT_EQ(chmod(runtime.Path().c_str(), 0700), 0);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied because setenv and unsetenv may invalidate the pointer getenv returned;
  // afterwards saved is only compared with null.
  const std::string restore = saved != nullptr ? saved : "";
  setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
  KernelRecord record;
  UinputDriver first(std::make_unique<RecordingKernel>(record), prefix);
  ASSERT_TRUE(first.Acquire(1));
  // The environment changes between the two drivers, so they would lock in different places, and
  // both get device 1, if the variable had a say.
  unsetenv("XDG_RUNTIME_DIR");
  UinputDriver second(std::make_unique<RecordingKernel>(record), prefix);
  EXPECT_EQ(second.QueryStatus(1), JoystickDriver::kOwnedElsewhere);
  EXPECT_FALSE(second.Acquire(1));
  // If the variable was unset at the start, the unsetenv above has already restored that state.
  if (saved != nullptr) setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
}

// A lock that cannot be made keeps the device's line, with its cause and
// a remedy on standard error; one held by another instance has no cause.
struct LockFailure {
  const char* name;
  // Sets up the lock folder and the lock's path in a child; false when
  // this machine cannot.
  std::function<bool(const std::string& folder, const std::string& lock)> setUp;
  std::string errors;  // {folder}, {lock}
};

void PrintTo(const LockFailure& failure, std::ostream* out) { *out << failure.name; }

class UinputDriverLockFailure : public ::testing::TestWithParam<LockFailure> {};

TEST_P(UinputDriverLockFailure, KeepsTheOwnedLineAndSaysWhy) {
  const LockFailure& failure = GetParam();
  const LockFolder folder;
  const std::string prefix = LockPrefix();
  const std::string lock = folder.Path() + "/" + prefix + "-joystick-1.lock";
  // Some set-ups change the user or mount a file system, which must not reach the rest of the test
  // program. The child's record and output die with it, so what it saw returns as one string, with
  // a bar between standard output and standard error.
  const std::string seen = InChild([&] {
    // A child cannot skip the parent's test, so it sends back this agreed text and the parent
    // skips on seeing it.
    if (!failure.setUp(folder.Path(), lock)) return std::string("cannot here");
    KernelRecord record;
    UinputDriver driver(std::make_unique<RecordingKernel>(record), prefix, folder.Path());
    RecordedOutput output;
    JoystickFeeder feeder(driver, output);
    feeder.Attach(1, false);
    return output.transcript + "|" + output.errors;
  });
  if (seen == "cannot here") GTEST_SKIP() << "this machine cannot set the case up";
  std::string errors = failure.errors;
  for (std::size_t at; (at = errors.find("{lock}")) != std::string::npos;) errors.replace(at, 6, lock);
  for (std::size_t at; (at = errors.find("{folder}")) != std::string::npos;) errors.replace(at, 8, folder.Path());
  // The console lines are the same in each case, whatever the cause; only the text after the bar
  // differs.
  EXPECT_EQ(seen,
            "Creating vJoy connection\nDriver found:\nVendor:Linux, Product:uinput, Ver:6.1.0-test\n"
            "vJoy Device 1 is already owned by another feeder\nCannot continue\n|" +
                errors);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UinputDriverLockFailure,
    ::testing::Values(
        LockFailure{"HeldByAnotherInstance",
                    [](const std::string&, const std::string& lock) {
                      // A lock of its own open file, as another process's is.
                      const int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
                      // The descriptor is deliberately left open until the child ends, because
                      // closing it would drop the lock. flock ties the lock to this opening of the
                      // file, so the driver's own opening conflicts with it inside the same
                      // process.
                      return fd >= 0 && flock(fd, LOCK_EX) == 0;
                    },
                    ""},
        LockFailure{"AFolderInTheLocksPlace",
                    [](const std::string&, const std::string& lock) { return mkdir(lock.c_str(), 0700) == 0; },
                    "stickbridge: open {lock}: Is a directory\n"
                    "stickbridge: something else stands in the lock's place: remove it\n"},
        LockFailure{"ALinkInTheLocksPlace",
                    [](const std::string& folder, const std::string& lock) {
                      // The link's target does not exist, so following it with O_CREAT would
                      // create a file elsewhere. Linux gives this link error when O_NOFOLLOW meets
                      // a link, with no loop involved.
                      return symlink((folder + "/elsewhere").c_str(), lock.c_str()) == 0;
                    },
                    "stickbridge: open {lock}: Too many levels of symbolic links\n"
                    "stickbridge: something else stands in the lock's place: remove it\n"},
        LockFailure{"AFolderTheUserMayNotWrite",
                    [](const std::string& folder, const std::string&) {
                      // The order matters: chown needs root, so the user changes last. Mode 0500
                      // lets the owner enter the folder but not create files in it, and root would
                      // pass over that limit, so the driver has to run as the plain user.
                      return chmod(folder.c_str(), 0500) == 0 && chown(folder.c_str(), kUser, kUser) == 0 &&
                             BecomeUser(kUser);
                    },
                    "stickbridge: open {lock}: Permission denied\n"
                    "stickbridge: the device locks live in {folder}, which this user must be able to write\n"},
        // A file system of one inode, its root's, in a mount namespace of
        // the child's own.
        LockFailure{"AFullFileSystem",
                    [](const std::string& folder, const std::string&) {
                      // A new namespace still passes mounts back if they are shared, so everything
                      // is made private before the tmpfs is mounted. The mount then stays out of
                      // the parent's view and disappears with the child, leaving the folder
                      // removable.
                      return unshare(CLONE_NEWNS) == 0 &&
                             mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                             mount("tmpfs", folder.c_str(), "tmpfs", 0, "nr_inodes=1,mode=0700") == 0;
                    },
                    "stickbridge: open {lock}: No space left on device\n"
                    "stickbridge: free some space where {folder} lives\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UinputDriverLifetime, ADriverGoneWithADeviceHeldDestroysIt) {
  KernelRecord record;
  const std::string prefix = LockPrefix();
  {
    // The inner block ends the driver's life without a Relinquish, so its destructor has to
    // destroy the device and release the lock. The record outside the block checks the first, and
    // a later driver with the same prefix checks the second.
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
