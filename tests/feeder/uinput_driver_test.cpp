/*
 * Exercises a uinput-backed joystick driver against a recorder that stands in for the kernel, so
 * the checks read device descriptions, event batches and destroy calls instead of real hardware.
 * Locking is not faked: drivers given the same prefix and folder compete for real locks, which is
 * how a second instance is played, in the same process or in a forked child. Acquiring takes the
 * lock and creates the device, axis changes wait for a button change to send them as one frame,
 * and relinquishing or destroying the driver undoes both. Further cases check which folder holds a
 * user's locks and what the feeder prints when a lock cannot be made; those that change user,
 * permissions or mounts do it in child processes.
 */
#include "feeder/linux/uinput_driver.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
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
#include "tests/support/child_process.h"
#include "tests/support/holding_process.h"
#include "tests/support/scripted_console.h"

namespace stickbridge {
namespace {

using testing::BecomeUser;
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
  // This flag and createSucceeds are set by the test to steer the driver; the remaining members
  // are filled in by RecordingKernel as calls arrive.
  bool accessible = true;
  bool createSucceeds = true;
  std::vector<JoystickDescription> created;
  std::vector<Batch> writes;
  int destroyed = 0;
};

// The driver owns its kernel object, so a test could not easily read results out of it. Results go
// through a reference to a KernelRecord that the test keeps, which must therefore outlive the
// driver: a driver destroyed while holding a device still counts a DestroyDevice here.
class RecordingKernel : public UinputKernel {
 public:
  explicit RecordingKernel(KernelRecord& record) : record_(record) {}
  bool UinputAccessible() override { return record_.accessible; }
  std::string KernelRelease() override { return "6.1.0-test"; }
  bool CreateDevice(const JoystickDescription& description) override {
    // The description is stored before success is decided, so created counts attempts, failed ones
    // included.
    record_.created.push_back(description);
    return record_.createSucceeds;
  }
  bool WriteEvents(const input_event* events, std::size_t count) override {
    Batch batch;
    // The events are copied because the pointer belongs to the caller, and each call becomes one
    // Batch, which lets tests see how events were grouped and not just their order.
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
  // The process id separates test programs running at once, and the counter separates calls within
  // one program: process 4242 gets stickbridge-test-4242-1, then stickbridge-test-4242-2.
  static int count = 0;
  return "stickbridge-test-" + std::to_string(getpid()) + "-" + std::to_string(++count);
}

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

// The holder is killed with SIGKILL, so no destructor or handler of its own can release the lock;
// the device can become free only because the kernel closes a dead process's files.
TEST_F(UinputDriverTest, TheKernelFreesTheDeviceWhenItsHolderDies) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    KernelRecord childRecord;
    UinputDriver child(std::make_unique<RecordingKernel>(childRecord), prefix_, Folder());
    const char held = child.Acquire(2) ? 'y' : 'n';
    // This byte tells the parent that the attempt to acquire is over. Without it the parent could
    // query before the child holds the lock and see the device as free.
    if (write(ready[1], &held, 1) != 1) _exit(1);
    pause();
    // _exit skips destructors and exit handlers, which in this forked copy would otherwise act on
    // the parent test's folder and state.
    _exit(0);
  }
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');
  EXPECT_EQ(driver_.QueryStatus(2), 2);

  kill(holder, SIGKILL);
  // kill returns before the process is gone. Waiting for its end ensures that its files are
  // closed, and the lock with them, before the status is read again.
  waitpid(holder, nullptr, 0);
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

// The folders a test's own lock homes live in: the runtime folders' root
// and a root for folders users make themselves, world-writable and sticky
// like /tmp, and root's folder in it.
class TestLockHomes {
 public:
  TestLockHomes() {
    homes.runtimeRoot = top_.Path() + "/run-user";
    homes.fallbackRoot = top_.Path() + "/tmp";
    // This folder is named but not created, so a test that finds it afterwards knows that
    // UserLockFolder made it.
    homes.rootFolder = top_.Path() + "/run-stickbridge";
    // mkdtemp leaves the folder at 0700, which would stop a child running as another user from
    // reaching anything beneath it.
    chmod(top_.Path().c_str(), 0755);
    mkdir(homes.runtimeRoot.c_str(), 0755);
    mkdir(homes.fallbackRoot.c_str(), 0777);
    // The mode given to mkdir is reduced by the umask, for example 0777 to 0755 under 022, so the
    // exact bits are set again here together with the sticky bit.
    chmod(homes.fallbackRoot.c_str(), 01777);
  }
  // A folder made by owner with mode.
  void MakeFolder(const std::string& path, uid_t owner, mode_t mode) const {
    mkdir(path.c_str(), mode);
    // As above, chmod undoes the umask, so that a case asking for 0777 really gets a folder others
    // may write.
    chmod(path.c_str(), mode);
    // Giving a folder to another user needs root, and a failure is reported because the case would
    // otherwise test the wrong owner.
    if (chown(path.c_str(), owner, owner) != 0) ADD_FAILURE() << "chown " << path;
  }
  std::string Top() const { return top_.Path(); }

  LockHomes homes;

 private:
  LockFolder top_;
};

// Two different unprivileged users. Their numbers also appear as text in the expected paths and
// messages below, such as stickbridge-65534 and owner 65533, so both must change together.
constexpr uid_t kUser = 65534;
constexpr uid_t kOtherUser = 65533;

// The folder UserLockFolder gives, or its cause; {top} for the homes' folder.
std::string ChosenFolder(uid_t uid, const LockHomes& homes) {
  SystemError error;
  // An empty result means that no folder was acceptable, and the reason is then in error. Folding
  // both outcomes into one string lets it come back from a child process and be compared whole.
  const std::string folder = UserLockFolder(uid, homes, error);
  if (!folder.empty()) return folder;
  return error.call + " " + error.subject + ": " + error.text + " / " + error.remedy;
}

std::string WithTop(std::string text, const std::string& top) {
  // The 5 is the length of {top}. Each search starts from the beginning again, so the loop ends
  // only because the inserted path does not itself contain the placeholder.
  for (std::size_t at; (at = text.find("{top}")) != std::string::npos;) text.replace(at, 5, top);
  return text;
}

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

// setUp prepares the folders as root, before the child changes user. The name becomes part of the
// test's name, so it may hold only letters, digits and underscores.
struct LockHomeCase {
  const char* name;
  std::function<void(const TestLockHomes&)> setUp;
  std::string chosen;  // {top} for the homes' folder
};

// Without this GoogleTest would describe the parameter by its raw bytes.
void PrintTo(const LockHomeCase& lockHome, std::ostream* out) { *out << lockHome.name; }

class UserLockHome : public ::testing::TestWithParam<LockHomeCase> {};

// An unprivileged user of its own chooses, in a child that runs as that user.
TEST_P(UserLockHome, IsAFolderOfTheUsersOwnThatNoOtherUserMadeOrMayWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be two other users";
  const TestLockHomes homes;
  GetParam().setUp(homes);
  // Changing user cannot be taken back, so it happens in a child; the parent stays root and can
  // still remove the folders afterwards.
  const std::string chosen = InChild([&] {
    if (!BecomeUser(kUser)) return std::string("no such user");
    const std::string folder = ChosenFolder(kUser, homes.homes);
    // What it takes is private, whatever was there before.
    return folder + (folder[0] == '/' ? " " + ModeAndOwner(folder) : "");
  });
  EXPECT_EQ(chosen, WithTop(GetParam().chosen, homes.Top()));
}

// The temporary folder's path is not known while the cases are being listed, so a placeholder
// stands here and WithTop fills it in when the test runs.
const std::string kFallback = "{top}/tmp/stickbridge-65534";
const std::string kRuntime = "{top}/run-user/65534";

// The cases follow the order of choice. The runtime folder is taken only if it is a real folder,
// owned by the user and not writable by others; otherwise the fallback is made or reused. A
// fallback that fails the same demands is an error with a remedy, since there is nowhere further
// to go.
INSTANTIATE_TEST_SUITE_P(
    Cases, UserLockHome,
    ::testing::Values(
        LockHomeCase{"TheRuntimeFolderWhenItIsTheUsers",
                     [](const TestLockHomes& h) { h.MakeFolder(h.homes.runtimeRoot + "/65534", kUser, 0700); },
                     kRuntime + " 0700 65534"},
        LockHomeCase{"ElseAFolderOfItsOwnMadePrivate", [](const TestLockHomes&) {}, kFallback + " 0700 65534"},
        LockHomeCase{"NotARuntimeFolderOfAnotherUsers",
                     [](const TestLockHomes& h) { h.MakeFolder(h.homes.runtimeRoot + "/65534", kOtherUser, 0755); },
                     kFallback + " 0700 65534"},
        LockHomeCase{"NotARuntimeFolderOthersMayWrite",
                     [](const TestLockHomes& h) { h.MakeFolder(h.homes.runtimeRoot + "/65534", kUser, 0777); },
                     kFallback + " 0700 65534"},
        LockHomeCase{"NotALinkToAFolderOfTheUsers",
                     [](const TestLockHomes& h) {
                       // The target has the right owner and mode, so being reached through a link
                       // is the one thing left to refuse it for.
                       h.MakeFolder(h.Top() + "/elsewhere", kUser, 0700);
                       symlink((h.Top() + "/elsewhere").c_str(), (h.homes.runtimeRoot + "/65534").c_str());
                     },
                     kFallback + " 0700 65534"},
        LockHomeCase{
            "TheUsersOwnFolderMadeEarlier",
            [](const TestLockHomes& h) { h.MakeFolder(h.homes.fallbackRoot + "/stickbridge-65534", kUser, 0700); },
            kFallback + " 0700 65534"},
        // Another user may make the folder first, and so keep this one from
        // locking anything; but never hold one of its devices.
        LockHomeCase{
            "NoFolderAnotherUserMadeFirst",
            [](const TestLockHomes& h) { h.MakeFolder(h.homes.fallbackRoot + "/stickbridge-65534", kOtherUser, 0777); },
            "open " + kFallback +
                ": not a folder of this user's alone (owner 65533, mode 0777) / another user made it: have it "
                "removed, or log in so that the runtime folder exists"},
        LockHomeCase{"NoLinkAnotherUserPlanted",
                     [](const TestLockHomes& h) {
                       h.MakeFolder(h.Top() + "/elsewhere", kUser, 0700);
                       // The same link in the fallback's place ends in an error. Linux answers Not
                       // a directory when a link is opened with both O_DIRECTORY and O_NOFOLLOW.
                       symlink((h.Top() + "/elsewhere").c_str(), (h.homes.fallbackRoot + "/stickbridge-65534").c_str());
                     },
                     "open " + kFallback + ": Not a directory / it is not a folder of this user's own: remove it"}),
    [](const auto& info) { return std::string(info.param.name); });

// Root gets a folder apart from the two shared roots. It does not exist beforehand, so the private
// mode and ownership checked here come from UserLockFolder itself.
TEST(UserLockHomeOfRoot, IsRootsOwnFolder) {
  const TestLockHomes homes;
  EXPECT_EQ(ChosenFolder(0, homes.homes), homes.homes.rootFolder);
  EXPECT_EQ(ModeAndOwner(homes.homes.rootFolder), "0700 0");
}

// Without XDG_RUNTIME_DIR (sudo, cron, a bare ssh command) the locks were
// abstract socket names, which any local user may bind before anyone else.
TEST(UinputDriverLock, NoOtherUserCanHoldADeviceOfThisOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
  unsetenv("XDG_RUNTIME_DIR");
  const std::string prefix = LockPrefix();
  const HoldingProcess squatter("squatter", [&prefix] {
    if (!BecomeUser(kUser)) return false;
    // The name of root's device 1 as it was, and a file in root's folder.
    const int name = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string text = prefix + "/0/joystick/1";
    // The zero byte left at sun_path[0] marks the name as abstract, so the text starts one byte
    // later.
    std::memcpy(address.sun_path + 1, text.data(), text.size());
    // Abstract names are delimited by this length and not by a terminator, so it has to be exact.
    // With two bytes before sun_path, a 36-byte text gives 2 + 1 + 36 = 39.
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
    const bool bound = bind(name, reinterpret_cast<const sockaddr*>(&address), size) == 0;
    const int file = open(("/run/stickbridge/" + prefix + "-joystick-1.lock").c_str(), O_RDWR | O_CREAT, 0666);
    // The squatter counts as ready only if it holds the socket name and was refused the lock file.
    // Both are needed for the driver's success below to mean anything.
    return bound && file < 0;
  });
  ASSERT_TRUE(squatter.Holding());
  KernelRecord record;
  // No folder is passed, so the driver chooses its own lock home, which is the choice under test.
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

// The feeder's lines, as a console shows them.
struct RecordedOutput : TextOutput {
  void Write(const char* text, std::size_t length) override { transcript.append(text, length); }
  void WriteError(const char* text, std::size_t length) override { errors.append(text, length); }
  std::string transcript, errors;
};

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
