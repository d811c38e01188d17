// The Windows platform layer in process, under Wine: vJoy's library loaded
// at run time (our own stand-in, built as vJoyInterface.dll beside this
// program), the serial port's open at the CreateFileA seam and against
// Wine's real port lookup, and the ESC key through the system's input queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/windows/unique_handle.h"
#include "base/windows/win32_error.h"
#include "base/windows/windows_api.h"
#include "bridge/system.h"
#include "bridge/windows/console.h"
#include "feeder/joystick_feeder.h"
#include "feeder/windows/vjoy_driver.h"
#include "serial/serial_link.h"
#include "serial/windows/serial_port.h"
#include "tests/support/expected_text.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_console.h"
#include "tests/win32/send_escape.h"

namespace stickbridge {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::kCreatingSerial;
using testing::kDriverFound;
using testing::kJoystickDisconnected;
using testing::PortNotAvailable;
using testing::RecordingDriver;
using testing::ScriptedConsole;

// Points the stand-in library's log at a fresh file and sets its answers;
// both are undone when the test ends, so cases cannot leak into each other.
class FakeVJoy {
 public:
  // Tests construct this before the driver, so the log path is already in this process's
  // environment when the library is loaded and called.
  FakeVJoy() {
    char folder[MAX_PATH];
    GetTempPathA(static_cast<DWORD>(sizeof folder), folder);
    char path[MAX_PATH];
    // A zero third argument makes Windows choose an unused name and create the file at once. The
    // log therefore exists and is empty from the start, and Calls() gives an empty list when
    // nothing was written.
    GetTempFileNameA(folder, "vjy", 0, path);
    logPath_ = path;
    Set("FAKE_VJOY_LOG", logPath_.c_str());
  }
  ~FakeVJoy() {
    // A null value deletes the variable, so whatever it held before the test is not restored. A
    // name that was set twice is in the list twice, and deleting it again does no harm.
    for (const std::string& name : names_) SetEnvironmentVariableA(name.c_str(), nullptr);
    DeleteFileA(logPath_.c_str());
  }
  // Remembers each name so that the destructor can clear it; a variable set in another way would
  // stay for the next test.
  void Set(const char* name, const char* value) {
    SetEnvironmentVariableA(name, value);
    names_.emplace_back(name);
  }
  // Carries values that the ANSI code page may not hold. The name is widened one char at a time,
  // which is right for ASCII names such as those used here.
  void Set(const char* name, const wchar_t* value) {
    SetEnvironmentVariableW(std::wstring(name, name + std::strlen(name)).c_str(), value);
    names_.emplace_back(name);
  }
  // Reads the log afresh on each call, one entry per line in the order written, so a test can call
  // it at whatever point it wants to check.
  std::vector<std::string> Calls() const {
    std::ifstream log(logPath_);
    std::vector<std::string> calls;
    for (std::string line; std::getline(log, line);) calls.push_back(line);
    return calls;
  }

 private:
  std::string logPath_;
  std::vector<std::string> names_;
};

// Flattens the groups in order, so that a whole run can be compared as one sequence. An empty
// group adds nothing.
std::vector<std::string> Concatenate(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What Attach(7) asks of the library, in order. The device number is part of the texts, so this
// list fits a test that attaches device 7 and no other.
const std::vector<std::string> kAttachCalls = {"vJoyEnabled()",
                                               "GetvJoyManufacturerString()",
                                               "GetvJoyProductString()",
                                               "GetvJoySerialNumberString()",
                                               "GetVJDStatus(7)",
                                               "AcquireVJD(7)",
                                               "ResetVJD(7)"};

TEST(VJoyDriver, FeedsTheLibraryEveryValueAndArgumentInOrder) {
  FakeVJoy fake;
  ScriptedConsole console;
  {
    // The feeder refers to the driver, so the driver is declared first and destroyed last. Both
    // must be gone before the checks below, because the disconnect line and RelinquishVJD(7) are
    // expected from the end of this block.
    VJoyDriver driver;
    ASSERT_TRUE(driver.Loaded());
    JoystickFeeder feeder(driver, console);
    feeder.Attach(7, false);
    ASSERT_TRUE(feeder.IsAttached());
    // Each axis gets 1000 added: 0 becomes L hori 1000, -1000 becomes L vert 0, 1000 becomes R
    // hori 2000 and -32768 becomes R vert -31768. The last value, 780, turns the button on.
    feeder.Feed({0, -1000, 1000, -32768, 780});
    // 32767 + 1000 must arrive as 33767, so the sum may neither wrap at 16 bits nor be clamped.
    // The button value -780 reads as not pressed.
    feeder.Feed({-1, 32767, 0, 0, -780});
  }
  EXPECT_EQ(console.transcript, kDriverFound + testing::DeviceAcquired(7) +
                                    "L vert: 0     | L hori: 1000  | R vert: -31768 | R hori: 2000  | btn: 1\n"
                                    "L vert: 33767 | L hori: 999   | R vert: 1000  | R hori: 1000  | btn: 0\n" +
                                    kJoystickDisconnected);
  // The array matcher is exact: a missing, extra or reordered library call fails the test.
  // FeedCalls takes the horizontal value before the vertical one, while the console line prints
  // vertical first.
  EXPECT_THAT(fake.Calls(), ElementsAreArray(Concatenate({kAttachCalls,
                                                          RecordingDriver::FeedCalls(1000, 0, 2000, -31768, 1, 7),
                                                          RecordingDriver::FeedCalls(999, 33767, 1000, 1000, 0, 7),
                                                          {"RelinquishVJD(7)"}})));
}

TEST(VJoyDriver, HandsOnTheLibrarysWideTextsInUtf8) {
  FakeVJoy fake;
  fake.Set("FAKE_VJOY_MANUFACTURER", "Acme");
  // A text beyond ASCII, and beyond the basic plane, must come through whole.
  fake.Set("FAKE_VJOY_PRODUCT", L"J\u00f6ystick \u2192 vJoy \U0001F3AE");
  fake.Set("FAKE_VJOY_SERIAL", "9.9.9");
  VJoyDriver driver;
  EXPECT_EQ(driver.Vendor(), "Acme");
  // The two-byte, three-byte and four-byte forms of UTF-8 all occur here. U+1F3AE is a surrogate
  // pair in Windows' 16-bit wchar_t and must become the single sequence F0 9F 8E AE, not two
  // separate halves.
  EXPECT_EQ(driver.Product(), "J\xc3\xb6ystick \xe2\x86\x92 vJoy \xf0\x9f\x8e\xae");
  EXPECT_EQ(driver.Version(), "9.9.9");
}

// One row of the table: the texts given to the library through the environment, then the values
// the driver should return for them.
struct LibraryAnswers {
  const char* name;
  const char* enabled;
  const char* status;
  const char* acquire;
  bool enabledSeen;
  int statusSeen;
  bool acquireSeen;
};

class VJoyDriverAnswers : public ::testing::TestWithParam<LibraryAnswers> {};

TEST_P(VJoyDriverAnswers, ArePassedBackAsTheLibraryGaveThem) {
  const LibraryAnswers& answers = GetParam();
  FakeVJoy fake;
  fake.Set("FAKE_VJOY_ENABLED", answers.enabled);
  fake.Set("FAKE_VJOY_STATUS", answers.status);
  fake.Set("FAKE_VJOY_ACQUIRE", answers.acquire);
  // The answers are set before the driver exists, so they hold whether the library reads them on
  // loading or on each call.
  VJoyDriver driver;
  EXPECT_EQ(driver.Enabled(), answers.enabledSeen);
  EXPECT_EQ(driver.QueryStatus(3), answers.statusSeen);
  EXPECT_EQ(driver.Acquire(3), answers.acquireSeen);
  // Each driver method makes exactly one library call, and loading makes none. The log is read
  // while the driver is still alive, so its destruction has no part in this list.
  EXPECT_THAT(fake.Calls(), ElementsAre("vJoyEnabled()", "GetVJDStatus(3)", "AcquireVJD(3)"));
}

// The flags are reduced to true or false, so 5 and 7 both read as true. The status is handed on as
// a plain number, even 4 and -1, and judging it is left to the caller.
INSTANTIATE_TEST_SUITE_P(Table, VJoyDriverAnswers,
                         ::testing::Values(LibraryAnswers{"OwnedHere", "1", "0", "1", true, 0, true},
                                           LibraryAnswers{"DisabledFreeRefused", "0", "1", "0", false, 1, false},
                                           LibraryAnswers{"AnyNonZeroIsTrue", "5", "2", "7", true, 2, true},
                                           LibraryAnswers{"Missing", "1", "3", "0", true, 3, false},
                                           LibraryAnswers{"UnknownStatus", "1", "4", "1", true, 4, true},
                                           LibraryAnswers{"NegativeStatus", "1", "-1", "1", true, -1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A library that is absent, or present without every function, must read
// as a disabled driver, make no call into it and raise no system dialog
// (which would hang this test rather than fail it).
class UnusableLibrary : public ::testing::TestWithParam<const char*> {};

// The driver object must stay usable when nothing was loaded, since the feeder and the calls after
// the failed attach still go through it.
TEST_P(UnusableLibrary, EndsTheAttachOnTheDisabledLineWithoutCallingIn) {
  FakeVJoy fake;
  ScriptedConsole console;
  {
    VJoyDriver driver(GetParam());
    EXPECT_FALSE(driver.Loaded());
    JoystickFeeder feeder(driver, console);
    feeder.Attach(1, false);
    EXPECT_FALSE(feeder.IsAttached());
    // Whatever the owner does next must be harmless.
    EXPECT_EQ(driver.Product(), "");
    // With no library behind them these calls must do nothing. The empty log checked below shows
    // that none of them got through.
    driver.SetAxis(1, Axis::X, 1000);
    driver.SetButton(1, 1, true);
  }
  // The disconnect line is expected even though no device was ever attached, so it comes with the
  // end of the block and not with a release.
  EXPECT_EQ(console.transcript, testing::kDriverNotEnabled + kJoystickDisconnected);
  EXPECT_THAT(fake.Calls(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Libraries, UnusableLibrary,
                         ::testing::Values("vJoyInterfaceMissing.dll", "vJoyInterfaceNoRelinquish.dll"),
                         [](const auto& info) {
                           // The names follow the order of the values above. A third library would
                           // need its own name here, because it would otherwise repeat the second
                           // one and GoogleTest requires unique names.
                           return std::string(info.index == 0 ? "Absent" : "WithoutRelinquishVJD");
                         });

// Gives the folder of the running program with its trailing backslash, so a file name can be
// appended directly. For C:\t\a.exe the last backslash is at index 4, and the first 5 characters,
// C:\t\, are kept.
std::wstring OwnFolder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

TEST(VJoyDriver, LooksBesideTheProgramThenInVJoysFolderAndNowhereElse) {
  // The order is the search order. The exact match also needs a machine with no vJoy uninstall
  // entry pointing elsewhere, since such an entry adds a third folder; UninstallEntry removes its
  // key for this reason too.
  EXPECT_THAT(VJoyLibraryFolders(), ElementsAre(OwnFolder(), L"C:\\Program Files\\vJoy\\x64\\"));
  EXPECT_EQ(VJoyInstallFolder(), L"C:\\Program Files\\vJoy\\x64\\");
}

TEST(VJoyDriver, NamesEveryFileItLookedForWhenNoneIsThere) {
  ScriptedConsole console;
  VJoyDriver driver("vJoyInterfaceMissing.dll");
  JoystickFeeder feeder(driver, console);
  feeder.Attach(1, false);
  const std::string folder = Utf8FromWide(OwnFolder().c_str());
  // The paths are joined with "or" in search order, and the message goes to the error text, which
  // ScriptedConsole keeps apart from the transcript.
  EXPECT_EQ(console.errors, "stickbridge: LoadLibraryExW " + folder + "vJoyInterfaceMissing.dll or " +
                                "C:\\Program Files\\vJoy\\x64\\vJoyInterfaceMissing.dll: Module not found.\n");
  EXPECT_EQ(driver.LastError().code, ERROR_MOD_NOT_FOUND);
}

// The library's own dependencies resolve from its folder, as vJoy's do
// from vJoy's; one that is missing is named as such, not as the library.
TEST(VJoyDriver, LoadsALibraryWhoseDependencySitsBesideIt) {
  FakeVJoy fake;
  // The folder list given here replaces the usual one, so the copy beside the test program cannot
  // answer in place of the one in needs_helper.
  VJoyDriver driver(VJoyDriver::kLibraryName, {OwnFolder() + L"needs_helper\\"});
  ASSERT_TRUE(driver.Loaded()) << driver.LastError().text;
  EXPECT_TRUE(driver.Enabled());
}

TEST(VJoyDriver, SaysADependencyIsMissingWhenTheLibraryIsThere) {
  FakeVJoy fake;
  ScriptedConsole console;
  const std::wstring folder = OwnFolder() + L"missing_helper\\";
  // The second folder holds a copy that loads, as other tests show. The driver must still stop at
  // the first folder, because falling through to the second would hide the broken installation.
  VJoyDriver driver(VJoyDriver::kLibraryName, {folder, OwnFolder()});
  JoystickFeeder feeder(driver, console);
  feeder.Attach(1, false);
  EXPECT_FALSE(driver.Loaded()) << "the first folder that holds the library decides";
  // Windows gives this same code for an absent library and for an absent dependency. The code
  // alone cannot tell the two apart, so the driver's message has to.
  EXPECT_EQ(driver.LastError().code, ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(console.errors, "stickbridge: LoadLibraryExW " + Utf8FromWide(folder.c_str()) +
                                "vJoyInterface.dll: the file is there, but a library it needs is missing\n"
                                "stickbridge: reinstall vJoy, or use the vJoyInterface.dll in vJoy's own folder "
                                "instead of a copy\n");
  EXPECT_THAT(fake.Calls(), IsEmpty());
}

// An uninstall entry as vJoy's installer leaves one, in the 64-bit view
// unless another is given, removed again when the test ends.
class UninstallEntry {
 public:
  UninstallEntry(const wchar_t* displayName, const std::wstring& location, REGSAM view = KEY_WOW64_64KEY,
                 DWORD locationType = REG_SZ)
      : view_(view) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPath, 0, nullptr, 0, KEY_WRITE | view, nullptr, &key, nullptr);
    SetText(key, L"DisplayName", REG_SZ, displayName);
    SetText(key, L"InstallLocation", locationType, location.c_str());
    RegCloseKey(key);
  }
  ~UninstallEntry() { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kPath, view_, 0); }
  UninstallEntry(const UninstallEntry&) = delete;
  UninstallEntry& operator=(const UninstallEntry&) = delete;

  // Whether an entry is there in the view given.
  static bool SeenIn(REGSAM view) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPath, 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

 private:
  static constexpr const wchar_t* kPath =
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{StickbridgeTest-0000}_is1";
  static void SetText(HKEY key, const wchar_t* name, DWORD type, const wchar_t* text) {
    RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(text),
                   static_cast<DWORD>((std::wcslen(text) + 1) * sizeof *text));
  }
  const REGSAM view_;
};

// A folder of the test's own under the temporary folder, removed with its
// files.
class DriverFolder {
 public:
  DriverFolder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps runs at the same time out of each other's folders. GetTempPathW already
    // ends its result with a backslash.
    root_ = std::wstring(temp) + L"stickbridge vJoy " + std::to_wstring(GetCurrentProcessId()) + L"\\";
    // CreateDirectoryW makes just the last level of a path, so the root has to come before x64.
    CreateDirectoryW(root_.c_str(), nullptr);
    CreateDirectoryW((root_ + L"x64").c_str(), nullptr);
  }
  // RemoveDirectoryW takes only an empty folder, hence file, x64, root in that order. Windows does
  // not delete a DLL that is still loaded, so a driver using the copy must be destroyed before
  // this object.
  ~DriverFolder() {
    DeleteFileW(library_.c_str());
    RemoveDirectoryW((root_ + L"x64").c_str());
    RemoveDirectoryW(root_.c_str());
  }
  DriverFolder(const DriverFolder&) = delete;
  DriverFolder& operator=(const DriverFolder&) = delete;
  const std::wstring& Root() const { return root_; }
  // Places the file in x64, the subfolder the driver adds to a recorded location. One name is
  // remembered for the clean-up, so use one copy per folder.
  void CopyIn(const std::wstring& from, const wchar_t* name) {
    library_ = root_ + L"x64\\" + name;
    CopyFileW(from.c_str(), library_.c_str(), FALSE);
  }

 private:
  std::wstring root_, library_;
};

// From the program's start on, a library loaded by name alone is never the
// current folder's: anybody may have put a file of that name there.
TEST(Win32ProcessStart, TakesNoLibraryByNameFromTheCurrentFolder) {
  DriverFolder current;
  current.CopyIn(OwnFolder() + L"vJoyInterface.dll", L"stickbridgeStartProbe.dll");
  wchar_t before[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, before);
  ASSERT_TRUE(SetCurrentDirectoryW((current.Root() + L"x64").c_str()));

  StartProcess();
  const HMODULE found = LoadLibraryW(L"stickbridgeStartProbe.dll");

  SetCurrentDirectoryW(before);
  EXPECT_EQ(found, nullptr);
  if (found != nullptr) FreeLibrary(found);
}

TEST(VJoyDriver, AlsoLooksWhereTheDriversInstallerRecordedItsFolder) {
  DriverFolder installed;
  // Under a name only that folder has, so that the copy beside this test
  // program cannot answer.
  installed.CopyIn(OwnFolder() + L"vJoyInterface.dll", L"vJoyInterfaceElsewhere.dll");
  {
    const UninstallEntry entry(L"vJoy Device Driver 2.1.9", installed.Root());
    EXPECT_EQ(VJoyRecordedInstallFolder(), installed.Root() + L"x64\\");
    EXPECT_THAT(VJoyLibraryFolders(),
                ElementsAre(OwnFolder(), L"C:\\Program Files\\vJoy\\x64\\", installed.Root() + L"x64\\"));
    FakeVJoy fake;
    // No folders are passed, so loading succeeds through the default list, and its third folder is
    // the one holding this name.
    VJoyDriver driver("vJoyInterfaceElsewhere.dll");
    EXPECT_TRUE(driver.Loaded());
  }
  {
    // The location is the same as before and still holds a library, so it is the display name that
    // decides whether an entry counts.
    const UninstallEntry other(L"Some Other Program", installed.Root());
    EXPECT_EQ(VJoyRecordedInstallFolder(), L"");
  }
  {
    // This location has no trailing backslash, unlike the one in the first block, yet both must
    // give a well-formed folder. As it equals the fixed folder, it must not be listed a second
    // time.
    const UninstallEntry atTheUsualPlace(L"vJoy Device Driver", L"C:\\Program Files\\vJoy");
    EXPECT_THAT(VJoyLibraryFolders(), ElementsAre(OwnFolder(), L"C:\\Program Files\\vJoy\\x64\\")) << "one folder once";
  }
}

// A 32-bit installer's entry is in the registry's 32-bit view only, and an
// installer may record its folder with environment variables in it.
TEST(VJoyDriver, FindsTheRecordedFolderInEitherRegistryViewWithItsVariablesFilledIn) {
  DriverFolder installed;
  installed.CopyIn(OwnFolder() + L"vJoyInterface.dll", L"vJoyInterfaceElsewhere.dll");
  ASSERT_TRUE(SetEnvironmentVariableW(L"STICKBRIDGE_TEST_VJOY", installed.Root().c_str()));
  const std::wstring expected = installed.Root() + L"x64\\";
  {
    const UninstallEntry entry(L"vJoy Device Driver 2.1.9", installed.Root(), KEY_WOW64_32KEY);
    ASSERT_FALSE(UninstallEntry::SeenIn(KEY_WOW64_64KEY)) << "the views are apart";
    EXPECT_EQ(VJoyRecordedInstallFolder(), expected);
    FakeVJoy fake;
    VJoyDriver driver("vJoyInterfaceElsewhere.dll");
    EXPECT_TRUE(driver.Loaded());
  }
  for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    const UninstallEntry entry(L"vJoy Device Driver", L"%STICKBRIDGE_TEST_VJOY%", view, REG_EXPAND_SZ);
    EXPECT_EQ(VJoyRecordedInstallFolder(), expected) << (view == KEY_WOW64_64KEY ? "64-bit view" : "32-bit view");
  }
  {
    const UninstallEntry own(L"vJoy Device Driver", installed.Root(), KEY_WOW64_64KEY);
    const UninstallEntry other(L"vJoy Device Driver", L"C:\\Elsewhere", KEY_WOW64_32KEY);
    EXPECT_EQ(VJoyRecordedInstallFolder(), expected) << "the 64-bit view's entry first";
  }
  {
    const UninstallEntry other(L"Some Other Program", installed.Root(), KEY_WOW64_32KEY);
    EXPECT_EQ(VJoyRecordedInstallFolder(), L"");
  }
  SetEnvironmentVariableW(L"STICKBRIDGE_TEST_VJOY", nullptr);
}

bool HandleIsOpen(HANDLE handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != FALSE;
}

// One owner at a time closes a handle, exactly when it lets go of it.
TEST(UniqueHandle, ClosesTheHandleItOwnsWhenItGoesOrIsGivenAnother) {
  const HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const HANDLE kept = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    UniqueHandle owner(first);
    UniqueHandle taker(std::move(owner));
    EXPECT_FALSE(owner.IsOpen());
    EXPECT_TRUE(HandleIsOpen(first));
    taker.Reset(second);
    EXPECT_FALSE(HandleIsOpen(first));
    UniqueHandle released(kept);
    EXPECT_EQ(released.Release(), kept);
    EXPECT_FALSE(released.IsOpen());
  }
  EXPECT_FALSE(HandleIsOpen(second));
  EXPECT_TRUE(HandleIsOpen(kept));
  CloseHandle(kept);
}

// CreateFile's failure and CreateEvent's are both no handle to close.
TEST(UniqueHandle, TakesBothOfWin32sNoHandleValuesForNone) {
  EXPECT_FALSE(UniqueHandle().IsOpen());
  EXPECT_FALSE(UniqueHandle(nullptr).IsOpen());
  EXPECT_FALSE(UniqueHandle(INVALID_HANDLE_VALUE).IsOpen());
}

// What the Win32 port handed to CreateFileA, and how the open should fail.
struct OpenCall {
  // A copy of the text, so it stays valid after the call whatever becomes of the caller's buffer.
  std::string path;
  DWORD access, share, disposition, attributes;
  LPSECURITY_ATTRIBUTES security;
  HANDLE templateFile;
};
// FailingOpen is a plain function with CreateFileA's signature and has no object to write to, so
// the call it saw and the error it gives live in globals. Just the latest call is kept.
OpenCall lastOpen;
DWORD openError = 0;

HANDLE WINAPI FailingOpen(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                          DWORD attributes, HANDLE templateFile) {
  // The fields are filled by position, and security comes after attributes here, unlike in the
  // parameter list.
  lastOpen = {path, access, share, disposition, attributes, security, templateFile};
  // Set after the copy above, since allocating memory for the path could change the thread's last
  // error.
  SetLastError(openError);
  return INVALID_HANDLE_VALUE;
}

// One row of the table: the name the user gives, the error the open ends with, the path
// CreateFileA should see, and the text expected after the "creating" line.
struct OpenFailure {
  const char* name;
  const char* portName;
  DWORD error;
  const char* devicePath;
  std::string transcript;
};

class Win32PortOpen : public ::testing::TestWithParam<OpenFailure> {};

TEST_P(Win32PortOpen, UsesTheDeviceNamespaceAndReportsThePlainName) {
  const OpenFailure& failure = GetParam();
  openError = failure.error;
  ScriptedConsole console;
  Win32SerialPort port(FailingOpen);
  {
    SerialLink link(port, console);
    link.Open(failure.portName);
    EXPECT_FALSE(link.IsUp());
  }
  EXPECT_EQ(lastOpen.path, failure.devicePath);
  EXPECT_EQ(lastOpen.access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
  EXPECT_EQ(lastOpen.share, 0u);
  EXPECT_EQ(lastOpen.security, nullptr);
  EXPECT_EQ(lastOpen.disposition, static_cast<DWORD>(OPEN_EXISTING));
  EXPECT_EQ(lastOpen.attributes, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED))
      << "every call of the cycle is overlapped, so that none can hold the thread";
  EXPECT_EQ(lastOpen.templateFile, nullptr);
  EXPECT_EQ(console.transcript, kCreatingSerial + failure.transcript);
}

// ERROR_FILE_NOT_FOUND is the one error here that gives the not-available line, and that line
// carries the plain name without the prefix. The other two give the general error text.
INSTANTIATE_TEST_SUITE_P(
    Table, Win32PortOpen,
    ::testing::Values(
        OpenFailure{"Com3NotFound", "COM3", ERROR_FILE_NOT_FOUND, R"(\\.\COM3)", PortNotAvailable("COM3")},
        OpenFailure{"Com12NotFound", "COM12", ERROR_FILE_NOT_FOUND, R"(\\.\COM12)", PortNotAvailable("COM12")},
        // Another program holding the port: Wine never refuses a second open.
        OpenFailure{"AccessDenied", "COM4", ERROR_ACCESS_DENIED, R"(\\.\COM4)", "ERROR!!!"},
        OpenFailure{"PathNotFound", "COM256", ERROR_PATH_NOT_FOUND, R"(\\.\COM256)", "ERROR!!!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Win32Port, MissingPortGivesTheNotAvailableLine) {
  // Through Wine's own lookup: no dosdevices link exists for COM38.
  ScriptedConsole console;
  // No open function is passed, so this goes through the port's default one.
  Win32SerialPort port;
  {
    SerialLink link(port, console);
    link.Open("COM38");
    EXPECT_FALSE(link.IsUp());
  }
  EXPECT_EQ(console.transcript, kCreatingSerial + PortNotAvailable("COM38"));
}

TEST(Win32Port, FileThatIsNoPortFailsTheSettingsRead) {
  // A handle that opens but is no serial device: the open seam hands the
  // port an ordinary file.
  char folder[MAX_PATH], path[MAX_PATH];
  GetTempPathA(static_cast<DWORD>(sizeof folder), folder);
  GetTempFileNameA(folder, "prt", 0, path);
  // The lambda below can use a static without capturing it, and a lambda that captures nothing
  // converts to a plain function pointer.
  static std::string filePath;
  filePath = path;
  const Win32SerialPort::OpenFunction openFile = [](LPCSTR, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                                    DWORD disposition, DWORD attributes, HANDLE templateFile) {
    // The path asked for is ignored, but everything else is passed on. That includes the share
    // mode of 0, which keeps the file locked for as long as the port holds the handle.
    return CreateFileA(filePath.c_str(), access, share, security, disposition, attributes, templateFile);
  };
  ScriptedConsole console;
  {
    Win32SerialPort port(openFile);
    SerialLink link(port, console);
    link.Open("COM5");
    EXPECT_FALSE(link.IsUp());
  }
  // The open itself succeeds, so the "found" text comes first and the failure shows up at the next
  // step, reading the settings.
  EXPECT_EQ(console.transcript, testing::kSerialFound + testing::kNoSerialParameters);
  // The handle was given back: the file can be opened exclusively again.
  const HANDLE again = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  // With nothing shared, this open would fail with a sharing violation if the port had kept its
  // handle.
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
  DeleteFileA(path);
}

// Whatever an earlier program left in the port's settings, what the bridge
// applies is the same line; only what the bridge has no say in stays.
TEST(Win32Port, LineSettingsLeaveNothingOfAnEarlierProgramThatCouldFailThem) {
  DCB found;
  std::memset(&found, 0xFF, sizeof found);  // every bit an earlier program could have set
  found.DCBlength = sizeof found;
  found.XonChar = found.XoffChar = 0x11;  // SetCommState refuses equal ones
  // The settings are worked out from a DCB alone, so no port has to be open here.
  const DCB line = BridgeLineSettings(found);
  EXPECT_EQ(line.DCBlength, sizeof line);
  EXPECT_EQ(line.BaudRate, static_cast<DWORD>(CBR_115200));
  EXPECT_EQ(line.ByteSize, 8);
  EXPECT_EQ(line.Parity, NOPARITY);
  EXPECT_EQ(line.StopBits, ONESTOPBIT);
  EXPECT_EQ(line.fBinary, 1u);
  // These are bit-fields, to which no plain reference can bind, so the list holds DWORD copies.
  // Each was 1 in the input and must now be 0.
  for (const DWORD off : {line.fOutX, line.fInX, line.fParity, line.fNull, line.fErrorChar, line.fOutxCtsFlow,
                          line.fOutxDsrFlow, line.fDsrSensitivity, line.fAbortOnError}) {
    EXPECT_EQ(off, 0u);
  }
  EXPECT_EQ(line.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
  EXPECT_EQ(line.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
  EXPECT_EQ(line.XonChar, 0x11);
  // Both characters came in as 0x11, so this shows that the second was really replaced.
  EXPECT_EQ(line.XoffChar, 0x13);
  // The limits came in as 0xFFFF, larger than a port's buffers are likely to be, and must be
  // brought down to fixed values.
  EXPECT_EQ(line.XonLim, 256);
  EXPECT_EQ(line.XoffLim, 256);
  EXPECT_EQ(line.fTXContinueOnXoff, found.fTXContinueOnXoff) << "no say in it: kept";
  EXPECT_EQ(line.EofChar, found.EofChar);
}

// One row of the table: the error of a failed call, whether the port still answered afterwards,
// and how the failure should count.
struct FailureCase {
  const char* name;
  DWORD error;
  bool portAnswers;
  SerialPort::CallResult kind;
};

class Win32PortFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Win32PortFailure, CountsAsTheDeviceGoneOnlyWhenItIs) {
  EXPECT_EQ(KindOfFailure(GetParam().error, GetParam().portAnswers), GetParam().kind);
}

constexpr auto kGone = SerialPort::CallResult::DeviceGone;
constexpr auto kPassing = SerialPort::CallResult::PassingFailure;

INSTANTIATE_TEST_SUITE_P(Table, Win32PortFailure,
                         ::testing::Values(
                             // Removed USB adapters, and Wine's hung-up pty: gone, whatever else answers.
                             FailureCase{"AccessDenied", ERROR_ACCESS_DENIED, true, kGone},
                             FailureCase{"NotReady", ERROR_NOT_READY, true, kGone},
                             FailureCase{"BadCommand", ERROR_BAD_COMMAND, true, kGone},
                             FailureCase{"DeviceNotConnected", ERROR_DEVICE_NOT_CONNECTED, true, kGone},
                             // What a removed device's requests are completed with.
                             FailureCase{"DeviceRemoved", ERROR_DEVICE_REMOVED, true, kGone},
                             FailureCase{"NoSuchDevice", 433, true, kGone},
                             FailureCase{"DevNotExist", ERROR_DEV_NOT_EXIST, true, kGone},
                             FailureCase{"IoDevice", ERROR_IO_DEVICE, true, kGone},
                             // Gone only when the port no longer answers either.
                             FailureCase{"FileNotFoundUnanswered", ERROR_FILE_NOT_FOUND, false, kGone},
                             FailureCase{"FileNotFoundAnswered", ERROR_FILE_NOT_FOUND, true, kPassing},
                             FailureCase{"InvalidHandleUnanswered", ERROR_INVALID_HANDLE, false, kGone},
                             FailureCase{"InvalidHandleAnswered", ERROR_INVALID_HANDLE, true, kPassing},
                             FailureCase{"GeneralFailureUnanswered", ERROR_GEN_FAILURE, false, kGone},
                             FailureCase{"GeneralFailureAnswered", ERROR_GEN_FAILURE, true, kPassing},
                             // A line error with abort-on-error: ClearCommError mends it.
                             FailureCase{"AbortedUnanswered", ERROR_OPERATION_ABORTED, false, kGone},
                             FailureCase{"AbortedAnswered", ERROR_OPERATION_ABORTED, true, kPassing},
                             // A time-out, a refused setting: passing while the port answers, and
                             // gone like any other code once it answers nothing.
                             FailureCase{"TimedOut", ERROR_TIMEOUT, true, kPassing},
                             FailureCase{"InvalidParameter", ERROR_INVALID_PARAMETER, true, kPassing},
                             FailureCase{"TimedOutUnanswered", ERROR_TIMEOUT, false, kGone},
                             FailureCase{"InvalidParameterUnanswered", ERROR_INVALID_PARAMETER, false, kGone},
                             FailureCase{"BrokenPipeUnanswered", ERROR_BROKEN_PIPE, false, kGone}),
                         [](const auto& info) { return std::string(info.param.name); });

// A handle that is no port at all answers every call with
// ERROR_INVALID_HANDLE, ClearCommError and GetCommModemStatus included:
// the device counts as gone.
TEST(Win32Port, AReadThatFailsOnAHandleThatAnswersNothingFindsTheDeviceGone) {
  // An event is a valid handle, so the open counts as successful, but no serial call works on it.
  // The second function reports an empty list of ports.
  const Win32SerialPort::OpenFunction openEvent = [](LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                                     HANDLE) { return CreateEventW(nullptr, TRUE, FALSE, nullptr); };
  Win32SerialPort port(openEvent, [] { return std::vector<Win32PortDevice>{}; });
  ASSERT_EQ(port.OpenExclusive("COM5"), SerialPort::OpenResult::Opened);
  std::uint8_t buffer[8];
  // -1 says no more than that the read failed; the reason has to be asked for with
  // LastCallResult().
  EXPECT_EQ(port.Read(buffer, sizeof buffer), -1);
  EXPECT_EQ(port.LastCallResult(), SerialPort::CallResult::DeviceGone);
}

// A write the library refuses: the feeder reports the first of the run with
// the code the library left, in the system's words, or says that it left
// none; every report is still written whole.
struct RefusedWrite {
  const char* name;
  const char* code;
  std::string cause;
};

void PrintTo(const RefusedWrite& refused, std::ostream* out) { *out << refused.name; }

class VJoyDriverRefusedWrite : public ::testing::TestWithParam<RefusedWrite> {};

TEST_P(VJoyDriverRefusedWrite, TheFeederReportsTheFirstOfTheRunWithItsCause) {
  FakeVJoy fake;
  fake.Set("FAKE_VJOY_WRITE", "0");
  fake.Set("FAKE_VJOY_WRITE_ERROR", GetParam().code);
  VJoyDriver driver;
  ScriptedConsole console;
  {
    JoystickFeeder feeder(driver, console);
    feeder.Attach(1, true);
    feeder.Feed({0, 0, 0, 0, 0});
    feeder.Feed({0, 0, 0, 0, 0});
  }
  EXPECT_EQ(console.errors, "stickbridge: SetAxis vJoy device 1: " + GetParam().cause +
                                "\nstickbridge: later failed joystick writes of this run are not reported\n");
  const std::vector<std::string> feed = RecordingDriver::FeedCalls(1000, 1000, 1000, 1000, 0);
  const std::vector<std::string> calls = fake.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), feed.front()), 2) << ::testing::PrintToString(calls);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), feed.back()), 2) << ::testing::PrintToString(calls);
}

INSTANTIATE_TEST_SUITE_P(Codes, VJoyDriverRefusedWrite,
                         ::testing::Values(RefusedWrite{"WithACode", "1167",
                                                        Win32Error("", "", ERROR_DEVICE_NOT_CONNECTED).text},
                                           RefusedWrite{"WithoutACode", "0", "the driver refused the value"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each call of the poll cycle that fails keeps its cause: the Win32 call
// the port made, the port's device path and GetLastError's code in the
// system's words. On a handle that is no port every call fails with
// ERROR_INVALID_HANDLE; a wait with time to wait first sets its time-outs,
// a wait of none only asks the queue. The cause outlives ClosePort, which
// the link makes before its owner reports the loss.
struct KeptCause {
  const char* name;
  void (*call)(Win32SerialPort&);
  const char* failedCall;
};

void PrintTo(const KeptCause& kept, std::ostream* out) { *out << kept.name; }

class Win32PortKeptCause : public ::testing::TestWithParam<KeptCause> {};

TEST_P(Win32PortKeptCause, NamesTheFailedCallThePortAndTheSystemsWords) {
  const Win32SerialPort::OpenFunction openEvent = [](LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                                     HANDLE) { return CreateEventW(nullptr, TRUE, FALSE, nullptr); };
  Win32SerialPort port(openEvent, [] { return std::vector<Win32PortDevice>{}; });
  EXPECT_FALSE(port.LastError().IsSet()) << "nothing has failed yet";
  ASSERT_EQ(port.OpenExclusive("COM5"), SerialPort::OpenResult::Opened);

  GetParam().call(port);
  port.ClosePort();

  const SystemError cause = port.LastError();
  EXPECT_EQ(cause.call, GetParam().failedCall);
  EXPECT_EQ(cause.subject, "\\\\.\\COM5");
  EXPECT_EQ(cause.code, ERROR_INVALID_HANDLE);
  EXPECT_EQ(cause.text, Win32Error("", "", ERROR_INVALID_HANDLE).text);
  EXPECT_NE(cause.text, "error 6") << "the system's own words";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, Win32PortKeptCause,
    ::testing::Values(KeptCause{"Write",
                                [](Win32SerialPort& port) {
                                  const std::uint8_t byte = 0;
                                  port.Write(&byte, 1);
                                },
                                "WriteFile"},
                      KeptCause{"QueuedCount", [](Win32SerialPort& port) { port.QueuedCount(); }, "ClearCommError"},
                      KeptCause{"Read",
                                [](Win32SerialPort& port) {
                                  std::uint8_t buffer[8];
                                  port.Read(buffer, sizeof buffer);
                                },
                                "ReadFile"},
                      KeptCause{"AwaitBytes", [](Win32SerialPort& port) { port.AwaitBytes(5000); }, "SetCommTimeouts"},
                      KeptCause{"AwaitBytesOfNoTime", [](Win32SerialPort& port) { port.AwaitBytes(0); },
                                "ClearCommError"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Win32Console, SeesEscFromTheKeyboardStateNotFromConsoleInput) {
  const auto console = MakeSystemConsole();
  // The low bit of the result tells of a press since the last call, and reading it clears it.
  GetAsyncKeyState(VK_ESCAPE);  // forget any press from before this test
  EXPECT_FALSE(console->EscPressed());
  ASSERT_TRUE(SendEscape(true));
  EXPECT_TRUE(console->EscPressed());
  // The key must be released again, or it would stay down for whatever runs next. The call after
  // it clears the remembered press, so that the last check sees an idle key.
  ASSERT_TRUE(SendEscape(false));
  GetAsyncKeyState(VK_ESCAPE);
  EXPECT_FALSE(console->EscPressed());
  // Esc and a stop request are separate signals, and pressing the one must not raise the other.
  EXPECT_FALSE(console->StopRequested());
}

// The link's short waits need more than Sleep's whole milliseconds, which
// the system's timer tick often rounds up to 15.6. In a run they are the
// high-resolution timer's, never Sleep's: Wine's Sleep is exact, so only
// the calls made tell the two apart here.
std::atomic<int> plainSleeps{0};
std::atomic<int> timerSettings{0};

TEST(Win32Console, SleepsFractionsOfAMillisecondOnItsFineClock) {
  Win32ConsoleCalls calls = Win32ConsoleCalls::System();
  calls.sleep = [](DWORD milliseconds) {
    ++plainSleeps;
    ::Sleep(milliseconds);
  };
  calls.setWaitableTimer = [](HANDLE timer, const LARGE_INTEGER* due, LONG period, PTIMERAPCROUTINE routine,
                              LPVOID argument, BOOL resume) {
    ++timerSettings;
    return ::SetWaitableTimer(timer, due, period, routine, argument, resume);
  };
  plainSleeps = 0;
  timerSettings = 0;
  Win32Console console(calls);
  console.BeginRun();
  ASSERT_EQ(console.RunClock(), Win32Console::Clock::kHighResolutionTimer);
  std::int64_t shortest = 1000000;
  for (int i = 0; i < 20; ++i) {
    const std::int64_t before = console.NowMicroseconds();
    console.SleepMicroseconds(500);
    const std::int64_t after = console.NowMicroseconds();
    EXPECT_GE(after, before);
    shortest = std::min(shortest, after - before);
  }
  EXPECT_GE(shortest, 450) << "about as long as asked, at the least";
  EXPECT_LT(shortest, 5000);
  const std::int64_t before = console.NowMicroseconds();
  console.SleepMicroseconds(20000);
  EXPECT_GE(console.NowMicroseconds() - before, 19000);
  console.EndRun();
  EXPECT_EQ(plainSleeps, 0) << "Sleep rounds to whole milliseconds, or to the tick";
  EXPECT_EQ(timerSettings, 21);
}

}  // namespace
}  // namespace stickbridge
