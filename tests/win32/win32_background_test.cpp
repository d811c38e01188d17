// The background bridge's Windows parts at the seam of their system calls:
// the Run value it registers, the command line and flags it starts the
// background program with, the log file's lines and its bound, the icon's
// tooltips, menu and end-session messages, the stop request; and a whole
// run on the background console that the icon's Quit, the session's end or
// the user's stop event ends in order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/windows/windows_api.h"
// After windows.h, which they need.
#include <shellapi.h>

#include "base/windows/win32_error.h"
#include "bridge/bridge_run.h"
#include "bridge/controller_frames.h"
#include "bridge/windows/autostart.h"
#include "bridge/windows/background_console.h"
#include "bridge/windows/command_text.h"
#include "bridge/windows/counting_driver.h"
#include "bridge/windows/launcher.h"
#include "bridge/windows/log_file.h"
#include "bridge/windows/run_status.h"
#include "bridge/windows/stop_request.h"
#include "bridge/windows/tray_icon.h"
#include "tests/support/bytes.h"
#include "tests/support/recording_driver.h"
#include "tests/support/scripted_port.h"

namespace stickbridge {
namespace {

using testing::Bytes;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::RecordingDriver;
using testing::ScriptedPort;

std::string Narrow(const std::wstring& wide) { return Utf8FromWide(wide.c_str()); }

// --- The command line ---

// What the started program's C runtime reads back from a command line.
std::vector<std::string> ArgumentsOf(const std::wstring& commandLine) {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(commandLine.c_str(), &count);
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(Utf8FromWide(words[i]));
  // The array and the words it points to are one allocation, so this single call frees them all.
  // It has to come after the loop, which copies each word out.
  LocalFree(words);
  return arguments;
}

TEST(BackgroundCommandLine, EveryArgumentReadsBackAsItWasWhateverItHolds) {
  // Among these are the hard cases of quoting: an empty argument, which vanishes unless it is
  // written as "", a tab, which separates words as a space does, quotes inside the text, and
  // backslashes at the end, which would otherwise escape the closing quote. José checks that text
  // beyond ASCII survives the way to UTF-16 and back.
  const std::vector<std::string> arguments = {
      "--background",       "-p",        "COM12", "a b",         "", "\"", "\" --stop \"", "back\\slash", "end\\",
      "two\\\\ \"quoted\"", "tab\there", "José",  "C:\\Flight\\"};
  const std::wstring program = L"C:\\Program Files\\stick bridge\\stickbridgew.exe";
  std::vector<std::string> expected = {Narrow(program)};
  expected.insert(expected.end(), arguments.begin(), arguments.end());
  EXPECT_THAT(ArgumentsOf(CommandLineOf(program, arguments)), ElementsAreArray(expected));
}

TEST(BackgroundCommandLine, PlainArgumentsStayAsTheyAre) {
  // The program's path is quoted although it holds no space, while the arguments after it get no
  // quotes as they need none.
  EXPECT_EQ(CommandLineOf(L"C:\\b\\stickbridgew.exe", {"--background", "-p", "COM3", "--failsafe=500"}),
            L"\"C:\\b\\stickbridgew.exe\" --background -p COM3 --failsafe=500");
  EXPECT_EQ(QuotedArgument(L"a \"b\"\\"), L"\"a \\\"b\\\"\\\\\"");
}

// --- The Run value ---

struct FakeRegistry {
  bool keyExists = true;
  // An answer other than ERROR_SUCCESS makes that call fail with it. A refused create counts no
  // open key, a refused set stores nothing.
  LSTATUS createAnswer = ERROR_SUCCESS;
  LSTATUS setAnswer = ERROR_SUCCESS;
  // By value name: the type and the raw bytes as passed, so that a test can see whether the
  // terminating null was counted in.
  std::map<std::wstring, std::pair<DWORD, Bytes>> values;
  std::vector<std::string> calls;
  // Goes up with each successful create or open and down with each close of the fake key, so 0 at
  // the end of a test means that no key leaked.
  int openKeys = 0;
};
// The fake calls are lambdas without captures and reach their state through this pointer. It has
// to point at a FakeRegistry before any of them runs.
FakeRegistry* registry = nullptr;
// A marker that is compared and never used as a real key.
HKEY const kFakeRunKey = reinterpret_cast<HKEY>(0x5151);

Win32RegistryCalls FakeRegistryCalls() {
  Win32RegistryCalls calls;
  calls.regCreateKeyExW = [](HKEY root, LPCWSTR path, DWORD, LPWSTR, DWORD options, REGSAM access,
                             LPSECURITY_ATTRIBUTES, PHKEY key, LPDWORD) -> LSTATUS {
    // A root other than HKEY_CURRENT_USER is recorded as "?", so an exact match on the recorded
    // text fails if the value were to go to another hive.
    registry->calls.push_back("RegCreateKeyExW(" + std::string(root == HKEY_CURRENT_USER ? "HKCU" : "?") + ", " +
                              Narrow(path) + ", " + std::to_string(options) + ", " + std::to_string(access) + ")");
    if (registry->createAnswer != ERROR_SUCCESS) return registry->createAnswer;
    registry->keyExists = true;
    ++registry->openKeys;
    *key = kFakeRunKey;
    return ERROR_SUCCESS;
  };
  calls.regOpenKeyExW = [](HKEY root, LPCWSTR path, DWORD, REGSAM access, PHKEY key) -> LSTATUS {
    registry->calls.push_back("RegOpenKeyExW(" + std::string(root == HKEY_CURRENT_USER ? "HKCU" : "?") + ", " +
                              Narrow(path) + ", " + std::to_string(access) + ")");
    if (!registry->keyExists) return ERROR_FILE_NOT_FOUND;
    ++registry->openKeys;
    *key = kFakeRunKey;
    return ERROR_SUCCESS;
  };
  calls.regSetValueExW = [](HKEY key, LPCWSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) -> LSTATUS {
    registry->calls.push_back("RegSetValueExW(" + Narrow(name) + ")");
    if (key != kFakeRunKey) return ERROR_INVALID_HANDLE;
    if (registry->setAnswer != ERROR_SUCCESS) return registry->setAnswer;
    // Copies exactly the size the caller gave, without looking for an end in the text: a size that
    // leaves out the terminating null shows up as a difference in the bytes.
    registry->values[name] = {type, Bytes(data, data + size)};
    return ERROR_SUCCESS;
  };
  calls.regDeleteValueW = [](HKEY, LPCWSTR name) -> LSTATUS {
    registry->calls.push_back("RegDeleteValueW(" + Narrow(name) + ")");
    // erase returns how many values it took away, 1 or 0, so a second removal of the same name
    // gets ERROR_FILE_NOT_FOUND as it would from Windows.
    return registry->values.erase(name) > 0 ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  };
  calls.regCloseKey = [](HKEY key) -> LSTATUS {
    registry->calls.push_back("RegCloseKey");
    if (key == kFakeRunKey) --registry->openKeys;
    return ERROR_SUCCESS;
  };
  return calls;
}

class AutostartAtTheSeam : public ::testing::Test {
 protected:
  // Each test gets a fixture object of its own, and with it an empty registry. The pointer is
  // taken back in the destructor, so no later test can reach a fake that is gone.
  AutostartAtTheSeam() { registry = &fake; }
  ~AutostartAtTheSeam() override { registry = nullptr; }
  FakeRegistry fake;
};

// The data as REG_SZ holds it: UTF-16 with its terminating null.
Bytes RegistryText(const std::wstring& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.c_str());
  // The + 1 takes in the terminating null: with the two-byte wchar_t of Windows, "x" becomes the
  // four bytes 78 00 00 00.
  return Bytes(bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
}

TEST_F(AutostartAtTheSeam, WritesTheCommandAsTextUnderTheUsersRunKeyAndClosesIt) {
  const std::wstring command = L"\"C:\\Tools\\stickbridgew.exe\" --background -p COM5";
  EXPECT_FALSE(RegisterAutostart(FakeRegistryCalls(), command).IsSet());
  // The exact list also fixes the rights and the order: the key is asked for with KEY_SET_VALUE
  // and no more, and it is closed after the value was written. Options 0 is an ordinary key that
  // outlives a restart, not a volatile one.
  EXPECT_THAT(fake.calls, ElementsAre("RegCreateKeyExW(HKCU, Software\\Microsoft\\Windows\\CurrentVersion\\Run, 0, " +
                                          std::to_string(KEY_SET_VALUE) + ")",
                                      "RegSetValueExW(stickbridge)", "RegCloseKey"));
  ASSERT_EQ(fake.values.count(L"stickbridge"), 1u);
  EXPECT_EQ(fake.values[L"stickbridge"].first, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(fake.values[L"stickbridge"].second, RegistryText(command));
  EXPECT_EQ(fake.openKeys, 0);
}

// Windows starts no Run command longer than 260 characters: a longer one
// is refused with the reason, and nothing is written that would never run.
TEST_F(AutostartAtTheSeam, ACommandLongerThanARunValueMayBeIsRefusedUnwritten) {
  const std::wstring start = L"\"C:\\";
  const std::wstring end = L"\\stickbridgew.exe\" --background -p COM5";
  // The longest command allowed and the first one too long, so a bound that is off by one fails on
  // one side or the other.
  for (const std::size_t length : {kLongestRunCommand, kLongestRunCommand + 1}) {
    SCOPED_TRACE(length);
    // Assigns into the same object, so the registry pointer stays valid while the second length
    // starts with no calls and no values.
    fake = FakeRegistry{};
    // The folder name is padded until the whole command has the wanted length. The start is 4
    // characters and the end 39, so 260 takes 217 letters and 261 takes 218.
    const std::wstring command = start + std::wstring(length - start.size() - end.size(), L'd') + end;
    ASSERT_EQ(command.size(), length);
    const SystemError cause = RegisterAutostart(FakeRegistryCalls(), command);
    if (length <= kLongestRunCommand) {
      EXPECT_FALSE(cause.IsSet());
      EXPECT_EQ(fake.values.count(L"stickbridge"), 1u);
      continue;
    }
    // No system call has failed here, so the cause names the option the user gave in the place of
    // a call.
    EXPECT_EQ(cause.call, "--autostart");
    EXPECT_EQ(cause.text,
              "the command to start at logon would be 261 characters long, and Windows starts none longer "
              "than 260");
    EXPECT_FALSE(cause.remedy.empty());
    EXPECT_TRUE(fake.calls.empty()) << "no key opened, no value written";
  }
}

TEST_F(AutostartAtTheSeam, AFailureNamesTheCallAndTheKey) {
  // The create succeeds and the set is refused, which leaves an open key behind for the failing
  // path to close.
  fake.setAnswer = ERROR_ACCESS_DENIED;
  const SystemError cause = RegisterAutostart(FakeRegistryCalls(), L"x");
  EXPECT_EQ(cause.call, "RegSetValueExW");
  EXPECT_EQ(cause.subject, "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\stickbridge");
  EXPECT_EQ(cause.code, ERROR_ACCESS_DENIED);
  EXPECT_EQ(fake.openKeys, 0) << "the key is closed on the failure too";
}

TEST_F(AutostartAtTheSeam, RemovalSaysWhetherThereWasAValue) {
  SystemError cause;
  fake.values[L"stickbridge"] = {REG_SZ, {}};
  fake.values[L"OtherProgram"] = {REG_SZ, {}};
  EXPECT_EQ(RemoveAutostart(FakeRegistryCalls(), cause), AutostartRemoval::kRemoved);
  EXPECT_EQ(fake.values.count(L"OtherProgram"), 1u) << "only our value goes";
  // The value went with the first call, so this one finds the key but no value in it. The next one
  // finds no key at all, and both give the same answer.
  EXPECT_EQ(RemoveAutostart(FakeRegistryCalls(), cause), AutostartRemoval::kNotRegistered);
  fake.keyExists = false;
  EXPECT_EQ(RemoveAutostart(FakeRegistryCalls(), cause), AutostartRemoval::kNotRegistered);
  // The same cause went through all three calls. A value or a key that is not there is a result,
  // not a failure, and so must not fill it.
  EXPECT_FALSE(cause.IsSet());
  EXPECT_EQ(fake.openKeys, 0);
}

// --- The launcher ---

struct FakeLaunch {
  std::wstring modulePath = L"C:\\Flight Tools\\stick bridge\\stickbridge.exe";
  bool companionThere = true;
  // Used up from the front, one for each call. Once the list is empty, a call succeeds, so a
  // single entry means "refused once, then started".
  std::vector<DWORD> refusals;  // the errors of the first CreateProcessW calls
  std::vector<std::string> calls;
  std::wstring lastFileAsked;
  // Counts closes without telling the handles apart. A started process gives two, its own and its
  // first thread's.
  int closed = 0;
};
FakeLaunch* launch = nullptr;

Win32LaunchCalls FakeLaunchCalls() {
  Win32LaunchCalls calls;
  calls.getModuleFileNameW = [](HMODULE module, LPWSTR buffer, DWORD size) -> DWORD {
    // Answers only for the null module, which stands for the running program, and only if the path
    // fits together with its null: 10 characters need a buffer of 11.
    if (module != nullptr || launch->modulePath.size() >= size) return 0;
    std::wcscpy(buffer, launch->modulePath.c_str());
    return static_cast<DWORD>(launch->modulePath.size());
  };
  calls.getFileAttributesW = [](LPCWSTR path) -> DWORD {
    launch->lastFileAsked = path;
    if (launch->companionThere) return FILE_ATTRIBUTE_NORMAL;
    // The real call reports its reason through the thread's last error too, so the code under test
    // can read it in the usual way.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  };
  calls.createProcessW = [](LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                            BOOL inherit, DWORD flags, LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                            LPPROCESS_INFORMATION process) -> BOOL {
    char text[160];
    // Pointers are put down as words, because their values differ from run to run. The startup
    // block counts as "plain" when its size is filled in, which CreateProcessW needs, and no flag
    // is set.
    std::snprintf(text, sizeof text, "CreateProcessW(%s, inherit %d, flags 0x%lX, %s, %s, startup %s)",
                  application == nullptr ? "no application" : "application", inherit, static_cast<unsigned long>(flags),
                  environment == nullptr ? "own environment" : "other environment",
                  folder == nullptr ? "own folder" : "other folder",
                  startup->cb == sizeof(STARTUPINFOW) && startup->dwFlags == 0 ? "plain" : "odd");
    // The command line is appended outside the fixed buffer, so a long one is recorded whole
    // instead of being cut at 160 bytes.
    launch->calls.push_back(std::string(text) + " " + Narrow(commandLine));
    if (!launch->refusals.empty()) {
      // Sets the error for this call and drops it from the list, so a second attempt meets the
      // next entry or succeeds.
      SetLastError(launch->refusals.front());
      launch->refusals.erase(launch->refusals.begin());
      return FALSE;
    }
    // Two different handles that are not null. They are filled in on success alone, so a caller
    // that closes handles after a refusal would show up in the closed count.
    process->hProcess = reinterpret_cast<HANDLE>(0x10);
    process->hThread = reinterpret_cast<HANDLE>(0x20);
    return TRUE;
  };
  calls.closeHandle = [](HANDLE) -> BOOL {
    ++launch->closed;
    return TRUE;
  };
  return calls;
}

class LauncherAtTheSeam : public ::testing::Test {
 protected:
  LauncherAtTheSeam() { launch = &fake; }
  ~LauncherAtTheSeam() override { launch = nullptr; }
  FakeLaunch fake;
};

// The path keeps the running program's folder and changes its file name. If that file is missing,
// the result is an empty path, and the cause names the full path that was looked for, so the user
// can see where it belongs.
TEST_F(LauncherAtTheSeam, TheBackgroundProgramIsTheOneBesideThisOne) {
  SystemError cause;
  EXPECT_EQ(BackgroundProgramPath(FakeLaunchCalls(), cause), L"C:\\Flight Tools\\stick bridge\\stickbridgew.exe");
  fake.companionThere = false;
  EXPECT_EQ(BackgroundProgramPath(FakeLaunchCalls(), cause), L"");
  EXPECT_EQ(cause.call, "GetFileAttributesW");
  EXPECT_EQ(cause.subject, "C:\\Flight Tools\\stick bridge\\stickbridgew.exe");
  EXPECT_EQ(cause.remedy, "stickbridgew.exe belongs beside stickbridge.exe: unzip the whole folder again");
}

// Detached from the console, in a process group of its own, out of the
// console's job, inheriting no handle; nothing waited for.
TEST_F(LauncherAtTheSeam, StartsDetachedInheritingNothingAndLetsGoOfTheProcess) {
  const std::wstring line = L"\"C:\\b\\stickbridgew.exe\" --background -p COM4";
  EXPECT_FALSE(StartDetached(FakeLaunchCalls(), line).IsSet());
  // 0x1000208 is the sum of the three flags named below: 0x8 for DETACHED_PROCESS, 0x200 for
  // CREATE_NEW_PROCESS_GROUP and 0x1000000 for CREATE_BREAKAWAY_FROM_JOB.
  EXPECT_THAT(fake.calls, ElementsAre("CreateProcessW(no application, inherit 0, flags 0x1000208, own environment, "
                                      "own folder, startup plain) \"C:\\b\\stickbridgew.exe\" --background -p COM4"));
  EXPECT_EQ(kBackgroundCreationFlags,
            static_cast<DWORD>(DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB));
  // The process and its thread. Closing the handles does not end the process, it only lets go of
  // it.
  EXPECT_EQ(fake.closed, 2);
}

TEST_F(LauncherAtTheSeam, AJobThatForbidsBreakingAwayKeepsTheProcess) {
  // One refusal with ERROR_ACCESS_DENIED, the answer of a job that allows no breakaway. The second
  // attempt has to leave out that flag: 0x1000208 less 0x1000000 is 0x208.
  fake.refusals = {ERROR_ACCESS_DENIED};
  EXPECT_FALSE(StartDetached(FakeLaunchCalls(), L"\"x\"").IsSet());
  ASSERT_EQ(fake.calls.size(), 2u);
  // The word before the number and the comma after it make this match the whole value; the first
  // call's 0x1000208 does not contain it.
  EXPECT_NE(fake.calls[1].find("flags 0x208,"), std::string::npos) << fake.calls[1];
}

TEST_F(LauncherAtTheSeam, AProgramThatCannotStartGivesTheCause) {
  fake.refusals = {ERROR_FILE_NOT_FOUND};
  const SystemError cause = StartDetached(FakeLaunchCalls(), L"\"C:\\b\\stickbridgew.exe\" --background");
  EXPECT_EQ(cause.call, "CreateProcessW");
  EXPECT_EQ(cause.subject, "\"C:\\b\\stickbridgew.exe\" --background");
  EXPECT_EQ(cause.code, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(fake.calls.size(), 1u) << "only a job's refusal is tried again";
}

// --- The log file ---

// A folder of the test's own under the system's temporary folder.
class TempLogFolder {
 public:
  TempLogFolder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // The process id keeps test programs running side by side apart, and the counter keeps the
    // folders within one program apart. The temporary path already ends in a backslash.
    path_ = std::wstring(temp) + L"stickbridge-log-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++made_);
  }
  ~TempLogFolder() {
    // The current log and its older copy go first, because RemoveDirectoryW takes only an empty
    // folder. The results are not looked at: a test that wrote no log has nothing to delete.
    DeleteFileW((path_ + L"\\stickbridge.log").c_str());
    DeleteFileW((path_ + L"\\stickbridge.log.1").c_str());
    RemoveDirectoryW(path_.c_str());
  }
  const std::wstring& Path() const { return path_; }
  // Opened as binary, so CRLF comes back as the two bytes it is. A file that is not there reads as
  // an empty string. Several tests read while the log is still open, so a finished line has to be
  // in the file without closing it.
  std::string Read(const wchar_t* name) const {
    std::ifstream file(std::filesystem::path(path_ + L"\\" + name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

 private:
  static inline int made_ = 0;
  std::wstring path_;
};

// The real file calls, at a local time the test sets.
SYSTEMTIME fakeNow = {};
Win32LogCalls LogCallsAtFakeTime() {
  // Starts from the real calls and replaces the clock alone, so moving, sharing and appending are
  // tested on real files.
  Win32LogCalls calls = Win32LogCalls::System();
  calls.getLocalTime = [](LPSYSTEMTIME now) { *now = fakeNow; };
  return calls;
}

// The date is the same throughout, with a month and a day of one digit, so the padding in
// 2027-01-04 is tested as well. The fields not named are set back to zero.
void SetFakeNow(WORD hour, WORD minute, WORD second) {
  fakeNow = {};
  fakeNow.wYear = 2027;
  fakeNow.wMonth = 1;
  fakeNow.wDay = 4;
  fakeNow.wHour = hour;
  fakeNow.wMinute = minute;
  fakeNow.wSecond = second;
}

void Put(LogFile& log, const std::string& text) { log.Write(text.data(), text.size()); }

TEST(BackgroundLogFile, EachLineWithTextGetsItsLocalTimeAndEndsWithCrLf) {
  TempLogFolder folder;
  SystemError cause;
  {
    LogFile log(LogCallsAtFakeTime(), folder.Path());
    ASSERT_TRUE(log.Open(cause)) << cause.call << " " << cause.text;
    SetFakeNow(7, 5, 9);
    // The second line is empty: it comes out as a bare CRLF, without a time.
    Put(log, "Starting...\n\n");
    // A line in pieces is one line, at the time it was ended.
    Put(log, "Waiting for ");
    // The clock moves between the two pieces. The stamp is 23:59:01 and not 07:05:09, so it has to
    // be made when the line ends, not when its first piece comes.
    SetFakeNow(23, 59, 1);
    Put(log, "COM5...\n");
    // Its line end never comes before the log is closed, so it must not appear in the file: a
    // reader of the log sees whole lines only.
    Put(log, "a piece without its end");
  }
  EXPECT_EQ(folder.Read(L"stickbridge.log"),
            "2027-01-04 07:05:09 Starting...\r\n\r\n2027-01-04 23:59:01 Waiting for COM5...\r\n");
  // Opened again, it goes on after what it holds.
  LogFile again(LogCallsAtFakeTime(), folder.Path());
  ASSERT_TRUE(again.Open(cause));
  Put(again, "Closing down...\n");
  EXPECT_EQ(folder.Read(L"stickbridge.log"),
            "2027-01-04 07:05:09 Starting...\r\n\r\n2027-01-04 23:59:01 Waiting for COM5...\r\n"
            "2027-01-04 23:59:01 Closing down...\r\n");
}

// A line is 20 bytes of time, the text and CRLF: "line N" is 28 bytes.
TEST(BackgroundLogFile, KeepsToItsBoundWithOneOlderCopyOfWholeLines) {
  TempLogFolder folder;
  SetFakeNow(12, 0, 0);
  LogFile log(LogCallsAtFakeTime(), folder.Path(), 100);
  SystemError cause;
  ASSERT_TRUE(log.Open(cause));
  const auto line = [](int n) { return "2027-01-04 12:00:00 line " + std::to_string(n) + "\r\n"; };
  for (int n = 1; n <= 10; ++n) Put(log, "line " + std::to_string(n) + "\n");
  // Three lines fit in 100 bytes; the fourth begins a new file each time.
  EXPECT_EQ(folder.Read(L"stickbridge.log"), line(10));
  EXPECT_EQ(folder.Read(L"stickbridge.log.1"), line(7) + line(8) + line(9));
}

TEST(BackgroundLogFile, AFolderThatCannotBeMadeIsACause) {
  // Uses the real calls on a drive that is taken not to exist, so the failure comes from Windows
  // and not from a fake.
  LogFile log(Win32LogCalls::System(), L"Q:\\no\\such\\drive\\stickbridge");
  SystemError cause;
  EXPECT_FALSE(log.Open(cause));
  EXPECT_EQ(cause.call, "CreateDirectoryW");
}

// A bridge for another device writes the same log. The bound is the file's,
// whoever wrote it, and the one that finds the file already begun anew by
// the other writes there instead of moving it over the older copy.
TEST(BackgroundLogFile, TwoBridgesKeepToOneBoundAndOneOlderCopy) {
  TempLogFolder folder;
  SetFakeNow(12, 0, 0);
  LogFile first(LogCallsAtFakeTime(), folder.Path(), 100);
  LogFile second(LogCallsAtFakeTime(), folder.Path(), 100);
  SystemError cause;
  ASSERT_TRUE(first.Open(cause));
  ASSERT_TRUE(second.Open(cause));
  const auto line = [](const std::string& text) { return "2027-01-04 12:00:00 " + text + "\r\n"; };
  // Each line is 28 bytes: three fit in 100.
  for (const char* text : {"ours 1\n", "ours 2\n", "ours 3\n"}) Put(first, text);
  // The file holds 84 bytes, all written by the first log. The second has written nothing yet and
  // must still see that its 28 would make 112, so the size has to come from the file and not from
  // a count of its own.
  Put(second, "them 1\n");
  // The first log last wrote to the file that has now become the older copy, and it is full.
  // Moving again here would put "them 1" over the three lines of the copy; instead the line joins
  // the new file, which grows to 56 bytes.
  Put(first, "ours 4\n");
  Put(second, "them 2\n");
  EXPECT_EQ(folder.Read(L"stickbridge.log.1"), line("ours 1") + line("ours 2") + line("ours 3"));
  EXPECT_EQ(folder.Read(L"stickbridge.log"), line("them 1") + line("ours 4") + line("them 2"));
}

// The file calls, real but for a log that cannot be opened while the test
// says so, and a count of handles closed that were none.
struct FlakyLogFiles {
  bool refuseOpens = false;
  int opens = 0;
  int invalidCloses = 0;
};
FlakyLogFiles* flaky = nullptr;

Win32LogCalls FlakyLogCalls() {
  // Built on the fake clock, so the lines have known times, with the opening and closing of files
  // replaced on top.
  Win32LogCalls calls = LogCallsAtFakeTime();
  calls.createFileW = [](LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                         DWORD flags, HANDLE model) -> HANDLE {
    ++flaky->opens;
    if (flaky->refuseOpens) {
      // The error Windows gives while another program holds the file without sharing it.
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
    return ::CreateFileW(path, access, share, security, disposition, flags, model);
  };
  calls.closeHandle = [](HANDLE handle) -> BOOL {
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) {
      // Counted and answered as a failure without passing the handle on, so the test can go on and
      // report the number at its end.
      ++flaky->invalidCloses;
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    return ::CloseHandle(handle);
  };
  return calls;
}

// A full log that cannot be opened again loses the lines of that time,
// closes no handle it does not have (a debugger stops the program at one),
// and is opened again at the next line once it can be.
TEST(BackgroundLogFile, ALogThatCannotBeOpenedAgainIsTriedAgainAtTheNextLine) {
  TempLogFolder folder;
  FlakyLogFiles files;
  flaky = &files;
  SetFakeNow(12, 0, 0);
  {
    LogFile log(FlakyLogCalls(), folder.Path(), 100);
    SystemError cause;
    ASSERT_TRUE(log.Open(cause));
    // Fills the file to 84 of its 100 bytes, so that the very next line needs a new file and with
    // it an open.
    for (int n = 1; n <= 3; ++n) Put(log, "line " + std::to_string(n) + "\n");
    // From here an open fails. The first lost line meets the failure at the change of files, the
    // second meets a log that has no file at all.
    files.refuseOpens = true;
    Put(log, "lost 1\n");
    Put(log, "lost 2\n");
    files.refuseOpens = false;
    Put(log, "line 4\n");
  }
  // The log's destructor may still go through the fake calls, which use this pointer, so it is
  // cleared only after the inner scope has ended the log.
  flaky = nullptr;
  EXPECT_EQ(files.invalidCloses, 0);
  const auto line = [](int n) { return "2027-01-04 12:00:00 line " + std::to_string(n) + "\r\n"; };
  EXPECT_EQ(folder.Read(L"stickbridge.log.1"), line(1) + line(2) + line(3));
  EXPECT_EQ(folder.Read(L"stickbridge.log"), line(4));
}

// --- The run's state and the tooltip ---

struct StatusCase {
  const char* name;
  std::vector<std::string> lines;
  RunStatus::State state;
};

class BackgroundRunStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(BackgroundRunStatus, FollowsTheRunsOwnLines) {
  RunStatus status("COM5");
  // Lines go in whole and without their line ends, in the order the run says them. The state after
  // the last one is what is compared.
  for (const std::string& line : GetParam().lines) status.Line(line);
  EXPECT_EQ(status.Current(), GetParam().state);
}

// Several cases begin in the middle of a run, so a state has to follow from the line itself and
// not from a full history. "Back" ends without a second "Running...": after a loss, "Connected to
// serial port" alone brings back kRunning. Lines that say nothing about the state, such as
// "Creating serial connection", leave it as it was.
INSTANTIATE_TEST_SUITE_P(
    Lines, BackgroundRunStatus,
    ::testing::Values(
        StatusCase{"NothingYet", {"Starting...", "Creating vJoy connection"}, RunStatus::State::kStarting},
        StatusCase{"PortMissingAtTheStart",
                   {"Creating serial connection", "ERROR: Handle was not attached. Reason: COM5 not available.",
                    "Waiting for COM5..."},
                   RunStatus::State::kWaiting},
        StatusCase{"Running",
                   {"Connected to serial port", "", "Everything is ready", "Running..."},
                   RunStatus::State::kRunning},
        StatusCase{"Lost", {"Running...", "Lost serial connection, waiting for COM5..."}, RunStatus::State::kLost},
        StatusCase{"Back",
                   {"Lost serial connection, waiting for COM5...", "Creating serial connection", "Found serial port",
                    "Connected to serial port"},
                   RunStatus::State::kRunning},
        StatusCase{"Centred", {"Running...", "No reply for 500 ms: sticks centred"}, RunStatus::State::kCentred},
        StatusCase{"RepliesAgain",
                   {"No reply for 500 ms: sticks centred", "Replies came again: sticks follow the controller"},
                   RunStatus::State::kRunning}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BackgroundTooltip, SaysTheStateInWords) {
  EXPECT_EQ(TooltipText(RunStatus::State::kStarting, "COM5", 0), L"stickbridge: starting");
  EXPECT_EQ(TooltipText(RunStatus::State::kWaiting, "COM5", 0), L"stickbridge: waiting for COM5");
  // Only this state shows the rate; the others are given 0 and leave it out.
  EXPECT_EQ(TooltipText(RunStatus::State::kRunning, "COM5", 98), L"stickbridge: running on COM5 (98 replies a second)");
  EXPECT_EQ(TooltipText(RunStatus::State::kLost, "COM5", 0), L"stickbridge: COM5 lost, waiting for it");
  EXPECT_EQ(TooltipText(RunStatus::State::kCentred, "COM5", 0),
            L"stickbridge: no replies, sticks centred by the failsafe");
  // The icon's tooltip field holds 128 characters with its null, so the text may have 127 at most.
  // A port name of 300 characters and the largest 32-bit rate check that it is cut to fit.
  EXPECT_LT(TooltipText(RunStatus::State::kRunning, std::string(300, 'x'), 4294967295UL).size(), 128u);
}

// --- The icon ---

struct FakeShell {
  std::vector<std::string> calls;
  std::vector<std::wstring> tooltips;  // of each NIM_ADD and NIM_MODIFY
  // The menu item the user picks. 0 is what TrackPopupMenu returns when the menu is closed without
  // a choice.
  UINT menuChoice = 0;
  std::vector<std::string> menuItems;
  std::wstring opened;
  // RegisterWindowMessageW gives out numbers from 0xC000 to 0xFFFF at run time, so the icon has to
  // ask for this one and cannot know it beforehand.
  UINT taskbarCreated = 0xC123;
};
FakeShell* shell = nullptr;
HWND const kFakeWindow = reinterpret_cast<HWND>(0x7777);
HMENU const kFakeMenu = reinterpret_cast<HMENU>(0x8888);

Win32TrayCalls FakeTrayCalls() {
  // Making a window and running the message loop are left out here. The tests that call Start add
  // the ones they need, the others hand messages to the icon directly.
  Win32TrayCalls calls = {};
  calls.registerWindowMessageW = [](LPCWSTR name) -> UINT {
    return std::wcscmp(name, L"TaskbarCreated") == 0 ? shell->taskbarCreated : 0;
  };
  calls.setTimer = [](HWND, UINT_PTR id, UINT milliseconds, TIMERPROC) -> UINT_PTR {
    shell->calls.push_back("SetTimer(" + std::to_string(id) + ", " + std::to_string(milliseconds) + ")");
    return id;
  };
  calls.loadIconW = [](HINSTANCE, LPCWSTR) -> HICON { return reinterpret_cast<HICON>(0x99); };
  calls.shellNotifyIconW = [](DWORD what, PNOTIFYICONDATAW data) -> BOOL {
    // Indexed by the message itself, which works because NIM_ADD, NIM_MODIFY and NIM_DELETE are 0,
    // 1 and 2.
    const char* names[] = {"NIM_ADD", "NIM_MODIFY", "NIM_DELETE"};
    char text[96];
    std::snprintf(text, sizeof text, "Shell_NotifyIconW(%s, id %u, flags 0x%X, message 0x%X)", names[what], data->uID,
                  data->uFlags, data->uCallbackMessage);
    shell->calls.push_back(text);
    // Recorded as a call of its own, so the tests that compare the whole list fail on it.
    if (data->hWnd != kFakeWindow) shell->calls.push_back("wrong window");
    if (what != NIM_DELETE) shell->tooltips.push_back(data->szTip);
    return TRUE;
  };
  calls.createPopupMenu = []() -> HMENU { return kFakeMenu; };
  calls.appendMenuW = [](HMENU, UINT, UINT_PTR id, LPCWSTR text) -> BOOL {
    shell->menuItems.push_back(std::to_string(id) + " " + Narrow(text));
    return TRUE;
  };
  // The comma expression fills in both coordinates and then returns its last part, TRUE.
  calls.getCursorPos = [](LPPOINT point) -> BOOL { return point->x = 10, point->y = 20, TRUE; };
  calls.setForegroundWindow = [](HWND) -> BOOL { return shell->calls.push_back("SetForegroundWindow"), TRUE; };
  calls.trackPopupMenu = [](HMENU, UINT flags, int x, int y, int, HWND, const RECT*) -> BOOL {
    // Whether TPM_RETURNCMD was set is recorded because the result depends on it: with the flag,
    // the call returns the chosen item's id instead of a plain success.
    shell->calls.push_back("TrackPopupMenu(" + std::to_string((flags & TPM_RETURNCMD) != 0) + ", " + std::to_string(x) +
                           ", " + std::to_string(y) + ")");
    return static_cast<BOOL>(shell->menuChoice);
  };
  calls.destroyMenu = [](HMENU) -> BOOL { return shell->calls.push_back("DestroyMenu"), TRUE; };
  calls.postMessageW = [](HWND, UINT message, WPARAM, LPARAM) -> BOOL {
    return shell->calls.push_back("PostMessageW(" + std::to_string(message) + ")"), TRUE;
  };
  calls.shellExecuteW = [](HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR, LPCWSTR, INT) -> HINSTANCE {
    shell->calls.push_back("ShellExecuteW(" + Narrow(verb) + ", " + Narrow(file) + ")");
    // ShellExecuteW reports success with a value above 32.
    return reinterpret_cast<HINSTANCE>(33);
  };
  calls.destroyWindow = [](HWND) -> BOOL { return shell->calls.push_back("DestroyWindow"), TRUE; };
  calls.postQuitMessage = [](int) { shell->calls.push_back("PostQuitMessage"); };
  // A value no handler would return by itself, so a test can tell that a message was passed on to
  // the system.
  calls.defWindowProcW = [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 12345; };
  return calls;
}

class RecordingStopper : public RunStopper {
 public:
  void RequestStop() override { events.push_back("stop asked"); }
  // Answers at once that the run is over. What counts is that it was asked to wait, after the stop
  // and for how long.
  bool WaitUntilGivenBack(DWORD milliseconds) override {
    events.push_back("waited up to " + std::to_string(milliseconds) + " ms");
    return true;
  }
  std::vector<std::string> events;
};

// Keeps normal and error text together in one string, in the order written, which the tests
// without a desktop and with a thread read afterwards.
class DiscardingOutput : public TextOutput {
 public:
  void Write(const char* text, std::size_t length) override { written.append(text, length); }
  void WriteError(const char* text, std::size_t length) override { written.append(text, length); }
  std::string written;
};

class TrayIconAtTheSeam : public ::testing::Test {
 protected:
  // The icon is declared last: what it refers to is made before it and destroyed after it. The
  // fake shell is set in the body, once the icon exists, and cleared before the icon is destroyed,
  // so neither its constructor nor its destructor may use the fake calls here.
  TrayIconAtTheSeam() : status("COM7"), icon(status, stopper, output, L"C:\\Users\\pilot\\log.txt", FakeTrayCalls()) {
    shell = &fake;
    // Shows the icon without Start, so there is no thread and no message loop. Its two calls, the
    // timer and the add, already stand in the list when a test begins; tests that look at later
    // calls clear it first.
    icon.Show(kFakeWindow);
  }
  ~TrayIconAtTheSeam() override { shell = nullptr; }
  LRESULT Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return icon.HandleMessage(kFakeWindow, message, wParam, lParam);
  }

  FakeShell fake;
  RunStatus status;
  RecordingStopper stopper;
  DiscardingOutput output;
  TrayIcon icon;
};

// Flags 0x7 are NIF_MESSAGE, NIF_ICON and NIF_TIP together. The change below carries 0x4, NIF_TIP
// alone, so it leaves the picture and the message as they are.
const std::string kAdd = "Shell_NotifyIconW(NIM_ADD, id 1, flags 0x7, message 0x8001)";
const std::string kModify = "Shell_NotifyIconW(NIM_MODIFY, id 1, flags 0x4, message 0x8001)";

TEST_F(TrayIconAtTheSeam, ShowsTheIconWithTheStateAndUpdatesTheTooltipOnceASecondWhenItChanged) {
  EXPECT_THAT(fake.calls, ElementsAre("SetTimer(1, 1000)", kAdd));
  status.Line("Waiting for COM7...");
  Send(WM_TIMER, TrayIcon::kTooltipTimer);
  Send(WM_TIMER, TrayIcon::kTooltipTimer);  // nothing new
  status.Line("Running...");
  // The replies counted since the last tick are the rate, as the ticks come a second apart. The
  // count starts again at each tick: the next tooltip says 100, not 197.
  for (int i = 0; i < 97; ++i) status.Fed();
  Send(WM_TIMER, TrayIcon::kTooltipTimer);
  for (int i = 0; i < 100; ++i) status.Fed();
  Send(WM_TIMER, TrayIcon::kTooltipTimer);
  status.Line("Lost serial connection, waiting for COM7...");
  Send(WM_TIMER, TrayIcon::kTooltipTimer);
  status.Line("No reply for 500 ms: sticks centred");
  Send(WM_TIMER, TrayIcon::kTooltipTimer);
  EXPECT_THAT(fake.tooltips, ElementsAre(L"stickbridge: starting", L"stickbridge: waiting for COM7",
                                         L"stickbridge: running on COM7 (97 replies a second)",
                                         L"stickbridge: running on COM7 (100 replies a second)",
                                         L"stickbridge: COM7 lost, waiting for it",
                                         L"stickbridge: no replies, sticks centred by the failsafe"));
  // Six ticks and five changes, since the second tick found the text as it was.
  EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), kModify), 5);
}

// One choice in the menu, with what it must do to the run and the last system call it must lead
// to.
struct MenuCase {
  const char* name;
  UINT choice;
  std::vector<std::string> stopperEvents;
  std::string lastCall;
};

class TrayIconMenu : public TrayIconAtTheSeam, public ::testing::WithParamInterface<MenuCase> {};

TEST_P(TrayIconMenu, OffersOpenLogAndQuitWhereThePointerIs) {
  // Drops the calls that Show made in the fixture, so that index 0 below is the first call of the
  // menu.
  fake.calls.clear();
  fake.menuChoice = GetParam().choice;
  // The shell puts the icon's id in wParam and the mouse message in lParam.
  Send(TrayIcon::kIconMessage, 1, WM_RBUTTONUP);
  EXPECT_THAT(fake.menuItems, ElementsAre("1 Open log", "2 Quit"));
  // The window has to come to the foreground before the menu opens, or the menu would not close
  // when the user clicks elsewhere.
  EXPECT_EQ(fake.calls[0], "SetForegroundWindow");
  EXPECT_EQ(fake.calls[1], "TrackPopupMenu(1, 10, 20)");
  EXPECT_EQ(fake.calls.back(), GetParam().lastCall);
  EXPECT_EQ(stopper.events, GetParam().stopperEvents);
}

// Message 0 is WM_NULL, posted after the menu as Windows advises for menus of notification icons.
// Quit asks for the stop and makes no further call: the icon is not removed here, since the run
// has yet to end.
INSTANTIATE_TEST_SUITE_P(
    Choices, TrayIconMenu,
    ::testing::Values(MenuCase{"OpenLog", TrayIcon::kOpenLog, {}, "ShellExecuteW(open, C:\\Users\\pilot\\log.txt)"},
                      MenuCase{"Quit", TrayIcon::kQuit, {"stop asked"}, "PostMessageW(0)"},
                      MenuCase{"Dismissed", 0, {}, "PostMessageW(0)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The session's end: yes to the question, then the run ends in order
// before the answer to the end itself, which lets the session go.
TEST_F(TrayIconAtTheSeam, TheSessionsEndEndsTheRunInOrderBeforeItGoes) {
  EXPECT_EQ(Send(WM_QUERYENDSESSION), TRUE);
  EXPECT_TRUE(stopper.events.empty()) << "a question only: the session may yet go on";
  Send(WM_ENDSESSION, FALSE);
  EXPECT_TRUE(stopper.events.empty()) << "the session goes on";
  // The wait takes place inside the handling of the message, so Send comes back only when the run
  // is over or the 4000 ms have passed. The stop has to be asked first, or the wait would be for
  // nothing.
  Send(WM_ENDSESSION, TRUE);
  EXPECT_THAT(stopper.events, ElementsAre("stop asked", "waited up to 4000 ms"));
}

TEST_F(TrayIconAtTheSeam, ACloseFromOutsideEndsTheRunAndTheProgramsOwnRemovesTheIcon) {
  fake.calls.clear();
  Send(WM_CLOSE);
  EXPECT_THAT(stopper.events, ElementsAre("stop asked"));
  EXPECT_TRUE(fake.calls.empty()) << "the icon stays until the run is over";
  Send(TrayIcon::kRemoveMessage);
  // Sent by hand, because the fake DestroyWindow delivers no message. With the real one,
  // WM_DESTROY arrives during the call, and it is what ends the message loop.
  Send(WM_DESTROY);
  EXPECT_THAT(fake.calls, ElementsAre("Shell_NotifyIconW(NIM_DELETE, id 1, flags 0x0, message 0x8001)", "DestroyWindow",
                                      "PostQuitMessage"));
}

TEST_F(TrayIconAtTheSeam, ANewTaskbarGetsTheIconAgain) {
  fake.calls.clear();
  Send(fake.taskbarCreated);
  // The add alone: the timer belongs to the window, which is still there, so it is not set a
  // second time.
  EXPECT_THAT(fake.calls, ElementsAre(kAdd));
  EXPECT_EQ(Send(WM_USER + 5), 12345) << "the rest is the system's";
}

// Without a desktop no window can be made: the log says so once, and the
// run goes on.
TEST(TrayIconWithoutADesktop, SaysSoInTheLogAndEndsItsThread) {
  FakeShell fake;
  shell = &fake;
  Win32TrayCalls calls = FakeTrayCalls();
  // Registering the class succeeds, so the failure is the window's.
  calls.registerClassExW = [](const WNDCLASSEXW*) -> ATOM { return 1; };
  calls.createWindowExW = [](DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                             LPVOID) -> HWND {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  };
  RunStatus status("COM7");
  RecordingStopper stopper;
  DiscardingOutput output;
  {
    TrayIcon icon(status, stopper, output, L"log", calls);
    icon.Start();
  }
  shell = nullptr;
  // The 50 characters stop after the "Ac" of the system's own message, whose wording is not the
  // same on every system.
  EXPECT_EQ(output.written.substr(0, 50), "stickbridge: CreateWindowExW the icon's window: Ac");
  EXPECT_NE(output.written.find("stickbridge: no icon in the notification area: no window could be made; the "
                                "bridge runs on without it\n"),
            std::string::npos)
      << output.written;
  // Without a window there is neither a timer nor an icon, not even an attempt at one.
  EXPECT_TRUE(fake.calls.empty());
}

// The icon's own thread, on a real message queue: the thread's, since no
// window can be made under Wine. The icon is shown once the thread runs,
// and goes, with the window, when the icon's owner lets it go (a run that
// could not start included), which ends the thread.
struct IconThread {
  TrayIcon* icon = nullptr;
  DWORD threadId = 0;
  HANDLE shown = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~IconThread() { CloseHandle(shown); }
};
IconThread* iconThread = nullptr;

TEST(TrayIconThread, ShowsTheIconAndTakesItAwayWhenItsOwnerLetsItGo) {
  FakeShell fake;
  shell = &fake;
  IconThread thread;
  iconThread = &thread;
  Win32TrayCalls calls = FakeTrayCalls();
  calls.registerClassExW = [](const WNDCLASSEXW*) -> ATOM { return 1; };
  calls.createWindowExW = [](DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE,
                             LPVOID) -> HWND {
    // Runs on the icon's own thread, which makes the window, so this is the id that later posts
    // have to go to.
    iconThread->threadId = GetCurrentThreadId();
    // The thread's queue, before anything is posted to it.
    MSG none;
    PeekMessageW(&none, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    return kFakeWindow;
  };
  const auto notify = calls.shellNotifyIconW;
  // The replacement below may capture nothing, so the fake it builds on is kept in a static where
  // it can reach it.
  static decltype(notify) recordNotify = notify;
  calls.shellNotifyIconW = [](DWORD what, PNOTIFYICONDATAW data) -> BOOL {
    const BOOL done = recordNotify(what, data);
    // Set only after the call is in the list, so the test does not go on to take the icon away
    // before the add is recorded.
    if (what == NIM_ADD) SetEvent(iconThread->shown);
    return done;
  };
  calls.getMessageW = ::GetMessageW;
  calls.postMessageW = [](HWND, UINT message, WPARAM wParam, LPARAM lParam) -> BOOL {
    // Recorded before it is posted. The icon's thread is waiting for a message until then, so the
    // two threads do not write to the list at the same time.
    shell->calls.push_back("PostMessageW(" + std::to_string(message) + ")");
    return PostThreadMessageW(iconThread->threadId, message, wParam, lParam);
  };
  // A message posted to a thread has no window that the system could deliver it to, so it is
  // handed to the icon here.
  calls.dispatchMessageW = [](const MSG* message) -> LRESULT {
    return iconThread->icon->HandleMessage(kFakeWindow, message->message, message->wParam, message->lParam);
  };
  calls.destroyWindow = [](HWND) -> BOOL {
    shell->calls.push_back("DestroyWindow");
    // As the real DestroyWindow does, this delivers WM_DESTROY before it returns, which puts
    // PostQuitMessage last in the list.
    iconThread->icon->HandleMessage(kFakeWindow, WM_DESTROY, 0, 0);
    return TRUE;
  };
  calls.postQuitMessage = [](int code) {
    shell->calls.push_back("PostQuitMessage");
    // The real call, made on the icon's thread: it lets GetMessageW return 0 there and so ends the
    // loop.
    PostQuitMessage(code);
  };
  RunStatus status("COM7");
  RecordingStopper stopper;
  DiscardingOutput output;
  {
    TrayIcon icon(status, stopper, output, L"log", calls);
    thread.icon = &icon;
    icon.Start();
    // The limit only keeps a broken icon from hanging the test; as a rule the event comes at once.
    // Without this wait, the icon could be let go before it was shown.
    ASSERT_EQ(WaitForSingleObject(thread.shown, 10000), WAIT_OBJECT_0);
  }
  // Not before the scope has ended, because the icon's thread uses both pointers until it is done.
  shell = nullptr;
  iconThread = nullptr;
  EXPECT_THAT(fake.calls,
              ElementsAre("SetTimer(1, 1000)", kAdd, "PostMessageW(" + std::to_string(TrayIcon::kRemoveMessage) + ")",
                          "Shell_NotifyIconW(NIM_DELETE, id 1, flags 0x0, message 0x8001)", "DestroyWindow",
                          "PostQuitMessage"));
  // Letting the icon go is not a Quit: it must not ask the run to stop.
  EXPECT_TRUE(stopper.events.empty());
  EXPECT_EQ(output.written, "");
}

// --- The stop request ---

struct FakeStopSystem {
  int holders = 0;        // bridges holding the event
  int endAfterLooks = 0;  // the bridges end after this many looks
  bool set = false;
  bool elevatedHolder = false;  // the event is an elevated bridge's
  std::vector<std::string> calls;
  DWORD slept = 0;
};
FakeStopSystem* stopSystem = nullptr;
HANDLE const kFakeEvent = reinterpret_cast<HANDLE>(0x4444);

Win32StopCalls FakeStopCalls() {
  Win32StopCalls calls;
  calls.createEventW = [](LPSECURITY_ATTRIBUTES, BOOL manual, BOOL initial, LPCWSTR name) -> HANDLE {
    stopSystem->calls.push_back("CreateEventW(" + std::to_string(manual) + ", " + std::to_string(initial) + ", " +
                                Narrow(name) + ")");
    ++stopSystem->holders;
    return kFakeEvent;
  };
  calls.openEventW = [](DWORD access, BOOL, LPCWSTR name) -> HANDLE {
    stopSystem->calls.push_back("OpenEventW(" + Narrow(name) + ")");
    // Setting an event needs this right, so an open that did not ask for it is of no use and is
    // refused.
    if ((access & EVENT_MODIFY_STATE) == 0) return nullptr;
    if (stopSystem->elevatedHolder) {
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    // Looks count only once the event is set. The value is compared before it goes down: with 3,
    // the first three looks still find the event and the fourth finds it gone.
    if (stopSystem->set && stopSystem->endAfterLooks-- == 0) stopSystem->holders = 0;
    if (stopSystem->holders == 0) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    return kFakeEvent;
  };
  calls.setEvent = [](HANDLE) -> BOOL {
    stopSystem->calls.push_back("SetEvent");
    stopSystem->set = true;
    return TRUE;
  };
  calls.closeHandle = [](HANDLE) -> BOOL { return TRUE; };
  calls.getUserNameW = [](LPWSTR name, LPDWORD length) -> BOOL {
    // GetUserNameW counts the terminating null in the length it gives back, so the five letters
    // make 6. The name becomes the end of the event's name.
    std::wcscpy(name, L"pilot");
    *length = 6;
    return TRUE;
  };
  // Adds up the time instead of letting it pass, so a test can check the whole waiting time and
  // still finish at once.
  calls.sleep = [](DWORD milliseconds) { stopSystem->slept += milliseconds; };
  return calls;
}

class StopRequestAtTheSeam : public ::testing::Test {
 protected:
  StopRequestAtTheSeam() { stopSystem = &fake; }
  ~StopRequestAtTheSeam() override { stopSystem = nullptr; }
  FakeStopSystem fake;
};

TEST_F(StopRequestAtTheSeam, TheBridgeHoldsAManualResetEventOfTheUsersSession) {
  const StopListener listener(FakeStopCalls());
  EXPECT_EQ(listener.Event(), kFakeEvent);
  EXPECT_THAT(fake.calls, ElementsAre("CreateEventW(1, 0, Local\\stickbridge-stop-pilot)"));
}

TEST_F(StopRequestAtTheSeam, NoneRunningIsSaidWithoutWaiting) {
  EXPECT_EQ(RequestStop(FakeStopCalls(), 2500), StopResult::kNoneRunning);
  // No SetEvent and no second look: a failed first open already gives the answer.
  EXPECT_THAT(fake.calls, ElementsAre("OpenEventW(Local\\stickbridge-stop-pilot)"));
  EXPECT_EQ(fake.slept, 0u);
}

// A bridge started as administrator holds an event that a stop without
// elevation may not set: that is not "none running".
TEST_F(StopRequestAtTheSeam, ABridgeThisStopMayNotEndIsSaidSoWithoutWaiting) {
  fake.holders = 1;
  fake.elevatedHolder = true;
  EXPECT_EQ(RequestStop(FakeStopCalls(), 2500), StopResult::kNotAllowed);
  EXPECT_THAT(fake.calls, ElementsAre("OpenEventW(Local\\stickbridge-stop-pilot)"));
  EXPECT_EQ(fake.slept, 0u);
}

TEST_F(StopRequestAtTheSeam, SetsTheEventAndWaitsUntilTheLastBridgeLetItGo) {
  fake.holders = 2;
  fake.endAfterLooks = 3;
  EXPECT_EQ(RequestStop(FakeStopCalls(), 2500), StopResult::kStopped);
  EXPECT_EQ(fake.calls[1], "SetEvent");
  // The first open and the set, then four looks, as the fake ends the bridges at the fourth. There
  // is a sleep of 50 ms before each look, 200 ms in all.
  EXPECT_EQ(fake.calls.size(), 2u + 4u);
  EXPECT_EQ(fake.slept, 4u * 50u);
}

TEST_F(StopRequestAtTheSeam, ABridgeThatDoesNotEndInTimeIsSaid) {
  fake.holders = 1;
  // Far more than the 50 looks that fit in 2500 ms at 50 ms each, so the time runs out first.
  fake.endAfterLooks = 1000;
  EXPECT_EQ(RequestStop(FakeStopCalls(), 2500), StopResult::kStillRunning);
  EXPECT_EQ(fake.slept, 2500u);
}

// --- A whole run on the background console ---

// The console's clock calls: no high-resolution timer, so every wait is a
// time-out on the stop events, which the fake answers at once, from the
// events' real state. Nothing waits on the real clock.
Win32BackgroundCalls ImmediateWaits() {
  Win32BackgroundCalls calls = Win32BackgroundCalls::System();
  // Without the timer, the console has to fall back on waiting for the stop events with a
  // time-out.
  calls.createWaitableTimerExW = [](LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD) -> HANDLE { return nullptr; };
  calls.waitForMultipleObjects = [](DWORD count, const HANDLE* handles, BOOL all, DWORD) -> DWORD {
    // The time-out is left out and 0 put in its place: the call returns at once, yet a stop event
    // that is set is still seen.
    return ::WaitForMultipleObjects(count, handles, all, 0);
  };
  calls.sleep = [](DWORD) {};
  // Accepts the change without making it, so the test program's own power settings stay untouched.
  calls.setProcessInformation = [](HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD) -> BOOL { return TRUE; };
  return calls;
}

// A pass that ran past its end sleeps not at all, and still sees the
// user's stop: on a busy machine every pass may be late.
TEST(BackgroundConsoleStops, ALatePassStillSeesTheUsersStopEvent) {
  TempLogFolder folder;
  LogFile log(LogCallsAtFakeTime(), folder.Path());
  RunStatus status("COM3");
  // Manual reset, so the event stays set after a wait has seen it.
  const HANDLE userStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    BackgroundConsole console(log, status, userStop, ImmediateWaits());
    const RunScope run(console);
    // Time 0 has long passed, so there is nothing to sleep for. The stop still has to be looked at
    // here, or a run whose passes are all late would never end.
    console.SleepUntil(0);
    EXPECT_FALSE(console.StopRequested());
    SetEvent(userStop);
    console.SleepUntil(0);
    EXPECT_TRUE(console.StopRequested());
  }
  CloseHandle(userStop);
}

// What the background console's waits and power-throttling calls do on a
// fake system: each wait answered at once from the handles' real state,
// refused (as Windows documents) when it names a handle twice, and the
// power-throttling opt-outs a system of the test's kind takes.
struct FakeBackgroundSystem {
  // The bits of the throttling policies this system accepts. A call that names another bit is
  // refused as a whole.
  ULONG throttlingKnown = 0;
  ULONG optedOut = 0;
  int refusedWaits = 0;
  int waits = 0;
};
FakeBackgroundSystem* background = nullptr;

Win32BackgroundCalls FakeBackgroundCalls(bool fineTimer) {
  Win32BackgroundCalls calls = ImmediateWaits();
  // The real timer, so that its handle takes part in the waits beside the stop event's.
  if (fineTimer) calls.createWaitableTimerExW = ::CreateWaitableTimerExW;
  calls.waitForMultipleObjects = [](DWORD count, const HANDLE* handles, BOOL all, DWORD) -> DWORD {
    ++background->waits;
    // Compares each handle with those after it, which finds a repeated one wherever it stands in
    // the list.
    for (DWORD i = 0; i < count; ++i) {
      for (DWORD j = i + 1; j < count; ++j) {
        if (handles[i] != handles[j]) continue;
        ++background->refusedWaits;
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
      }
    }
    return ::WaitForMultipleObjects(count, handles, all, 0);
  };
  calls.setProcessInformation = [](HANDLE, PROCESS_INFORMATION_CLASS kind, LPVOID information, DWORD) -> BOOL {
    const auto* state = static_cast<const PROCESS_POWER_THROTTLING_STATE*>(information);
    // With only bit 0x1 known, a call that names 0x1 and 0x4 together leaves 0x4 over and gets
    // nothing at all, not even the part the system knows. Opt-outs therefore have to be asked for
    // one at a time.
    if (kind != ProcessPowerThrottling || (state->ControlMask & ~background->throttlingKnown) != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // ControlMask says which policies the call decides, StateMask which of those are to be
    // throttled. A bit in the first but not in the second is an opt-out and is added; a bit in
    // both is taken off; the rest stay as they were.
    background->optedOut = (background->optedOut & ~state->ControlMask) | (state->ControlMask & ~state->StateMask);
    // An empty ControlMask hands all decisions back to the system, which is how the end of a run
    // can undo its opt-outs.
    if (state->ControlMask == 0) background->optedOut = 0;
    return TRUE;
  };
  return calls;
}

struct BackgroundThrottlingCase {
  const char* name;
  ULONG known;
};
// GoogleTest finds this by its name and the type's namespace, and so prints the case by name
// instead of as raw bytes.
void PrintTo(const BackgroundThrottlingCase& value, std::ostream* out) { *out << value.name; }

class BackgroundConsoleThrottling : public ::testing::TestWithParam<BackgroundThrottlingCase> {};

// Each opt-out stands on its own: Windows 10 knows only the execution
// speed's, and refuses a call that names the timer resolution's too.
TEST_P(BackgroundConsoleThrottling, EachOptOutTheSystemKnowsHoldsForTheRun) {
  FakeBackgroundSystem system;
  system.throttlingKnown = GetParam().known;
  background = &system;
  TempLogFolder folder;
  LogFile log(LogCallsAtFakeTime(), folder.Path());
  RunStatus status("COM3");
  ULONG optedOutInTheRun = 0;
  {
    BackgroundConsole console(log, status, nullptr, FakeBackgroundCalls(false));
    const RunScope run(console);
    // Read while the run lasts, because the end of the RunScope puts the setting back.
    optedOutInTheRun = system.optedOut;
  }
  background = nullptr;
  EXPECT_EQ(optedOutInTheRun, GetParam().known);
  EXPECT_EQ(system.optedOut, 0u) << "the system's own again";
}

// The last system knows neither policy and refuses both opt-outs. The run has to go on all the
// same, with nothing opted out.
INSTANTIATE_TEST_SUITE_P(
    Systems, BackgroundConsoleThrottling,
    ::testing::Values(BackgroundThrottlingCase{"Windows11", PROCESS_POWER_THROTTLING_EXECUTION_SPEED |
                                                                PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION},
                      BackgroundThrottlingCase{"Windows10", PROCESS_POWER_THROTTLING_EXECUTION_SPEED},
                      BackgroundThrottlingCase{"BeforeWindows10Version1709", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the user's stop event (it could not be made) every wait still
// waits, on the fine timer or not, and the icon's stop still ends it: a
// wait that named the console's own stop twice would be refused at once,
// and the passes would run unpaced.
TEST(BackgroundConsoleStops, WithoutTheUsersStopEventEveryWaitIsOneTheSystemTakes) {
  for (const bool fineTimer : {false, true}) {
    SCOPED_TRACE(fineTimer ? "fine timer" : "no timer");
    FakeBackgroundSystem system;
    background = &system;
    TempLogFolder folder;
    LogFile log(LogCallsAtFakeTime(), folder.Path());
    RunStatus status("COM3");
    {
      BackgroundConsole console(log, status, nullptr, FakeBackgroundCalls(fineTimer));
      const RunScope run(console);
      console.Sleep(10);
      // 10 ms ahead of the console's own clock, so there is time left to sleep and the call has to
      // make a wait.
      console.SleepUntil(console.NowMicroseconds() + 10000);
      EXPECT_FALSE(console.StopRequested());
      console.RequestStop();
      console.Sleep(10);
      EXPECT_TRUE(console.StopRequested());
    }
    background = nullptr;
    // One wait for each of the three sleeps, the one after the stop included. Fewer would mean a
    // sleep that came back without waiting, more would mean one that tried again.
    EXPECT_EQ(system.waits, 3);
    EXPECT_EQ(system.refusedWaits, 0);
  }
}

// A controller's reply with the four stick values and the switch value at their offsets, low byte
// first. Bytes that none of these set stay 0.
Bytes Reply(std::int16_t a, std::int16_t b, std::int16_t c, std::int16_t d, std::int16_t sw) {
  Bytes reply(ControllerReply::kSize, 0);
  reply[0] = ControllerReply::kFirstByte;
  testing::PutLittleEndian(reply, ControllerReply::kLHori, a);
  testing::PutLittleEndian(reply, ControllerReply::kLVert, b);
  testing::PutLittleEndian(reply, ControllerReply::kRHori, c);
  testing::PutLittleEndian(reply, ControllerReply::kRVert, d);
  testing::PutLittleEndian(reply, ControllerReply::kSwitchValue, sw);
  return reply;
}

// The log's lines without their times.
std::vector<std::string> Unstamped(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Stops at the last CRLF, so text after it, a line not yet ended, is left out.
  for (std::size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = log.substr(start, end - start);
    // The time and the space after it are 20 characters, as in "2027-01-04 08:00:00 ". An empty
    // line has no time, so there is nothing to cut off.
    lines.push_back(line.empty() ? line : line.substr(20));
  }
  return lines;
}

enum class Ender { kIconQuit, kUserStopEvent, kSessionEnd };

class BackgroundRun : public ::testing::TestWithParam<Ender> {
 protected:
  BackgroundRun()
      : userStop(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        log(LogCallsAtFakeTime(), folder.Path()),
        status("COM3"),
        console(log, status, userStop, ImmediateWaits()) {
    shell = &fakeShell;
    SetFakeNow(8, 0, 0);
    SystemError cause;
    // EXPECT and not ASSERT, since ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(log.Open(cause));
  }
  ~BackgroundRun() override {
    shell = nullptr;
    CloseHandle(userStop);
  }

  // The order of these members is the order in which they are made: the log needs the folder's
  // path, and the console needs the log, the status and the event.
  HANDLE userStop;
  TempLogFolder folder;
  LogFile log;
  RunStatus status;
  BackgroundConsole console;
  FakeShell fakeShell;
  ScriptedPort port;
  RecordingDriver driver;
};

// Each ends the run at the end of its pass, in order: the port closed, the
// joystick let go; the log has no ESC line, and the icon's tooltip saw the
// run.
TEST_P(BackgroundRun, EndsInOrderOnEachOfItsStops) {
  // The console is both what the icon asks to stop and where it writes, so the icon's Quit reaches
  // the real run and not a recorder.
  TrayIcon icon(status, console, console, L"log", FakeTrayCalls());
  icon.Show(kFakeWindow);
  fakeShell.menuChoice = TrayIcon::kQuit;
  std::thread sessionEnd;
  std::atomic<bool> sessionEndReturned{false};
  std::string logWhenSessionEndReturned;
  int polls = 0;
  port.onWrite = [&](const Bytes& frame) {
    // The run may write other frames as well. Only the polls count passes and get a reply.
    if (frame != testing::kExpectedPollFrame) return;
    port.Land(Reply(1, 2, 3, 4, 0));
    // At the third poll its own reply has only just landed and has not been read. Two have been
    // fed to the joystick by then, which is why the tooltip checked below says 2 replies a second.
    if (++polls == 3) icon.HandleMessage(kFakeWindow, WM_TIMER, TrayIcon::kTooltipTimer, 0);
    // Exactly the fifth, not from the fifth on: the run may go on for a few passes after the
    // session's end, and starting a second thread in the same variable would end the program.
    if (polls != 5) return;
    if (GetParam() == Ender::kIconQuit) icon.HandleMessage(kFakeWindow, TrayIcon::kIconMessage, 1, WM_RBUTTONUP);
    if (GetParam() == Ender::kUserStopEvent) SetEvent(userStop);
    if (GetParam() == Ender::kSessionEnd) {
      // Handling this message waits until the run has given the joystick back. Called from here on
      // the run's own thread, it would wait for a run that cannot go on until it returns.
      sessionEnd = std::thread([&] {
        icon.HandleMessage(kFakeWindow, WM_ENDSESSION, TRUE, 0);
        // Read at the moment the answer is given, so the check below proves that the joystick was
        // already let go then and not just by the end of the test.
        logWhenSessionEndReturned = folder.Read(L"stickbridge.log");
        sessionEndReturned = true;
      });
    }
  };
  // Passes the driver's calls on and counts the feeds in the status, which is where the tooltip
  // gets its rate.
  CountingDriver counted(driver, status);
  EXPECT_EQ(RunBridge(RunSettings{"COM3", 1, true, true}, {console, port, counted}), RunOutcome::kStopped);
  // The thread writes to strings of this test, so it has to be over before they are read, and
  // before they go out of scope.
  if (sessionEnd.joinable()) sessionEnd.join();

  // The session's end comes on a thread of its own, so its stop is seen
  // at the end of some later pass.
  if (GetParam() != Ender::kSessionEnd) {
    EXPECT_EQ(polls, 5) << "the pass that saw the stop was the last";
  }
  EXPECT_THAT(Unstamped(folder.Read(L"stickbridge.log")),
              ElementsAreArray<std::string>(
                  {"Creating vJoy connection",
                   "Driver found:", "Vendor:Shaul Eizikovich, Product:vJoy - Virtual Joystick, Ver:2.1.9",
                   "vJoy Device 1 is free", "Acquired vJoy Interface number 1", "", "Creating serial connection",
                   "Found serial port", "Connected to serial port", "", "Everything is ready", "", "Running...",
                   "Closed serial connection", "Disconnected from joystick"}));
  EXPECT_EQ(driver.calls.back(), "RelinquishVJD(1)");
  EXPECT_EQ(port.closes, 1);
  // The only timer tick was the one at the third poll, so the last tooltip is the one made then,
  // whichever way the run ended.
  EXPECT_EQ(fakeShell.tooltips.back(), L"stickbridge: running on COM3 (2 replies a second)");
  if (GetParam() == Ender::kSessionEnd) {
    EXPECT_TRUE(sessionEndReturned);
    EXPECT_NE(logWhenSessionEndReturned.find("Disconnected from joystick"), std::string::npos)
        << "the session may go only once the joystick is let go";
  }
}

std::string EnderName(const ::testing::TestParamInfo<Ender>& info) {
  switch (info.param) {
    case Ender::kIconQuit:
      return "IconQuit";
    case Ender::kUserStopEvent:
      return "UserStopEvent";
    case Ender::kSessionEnd:
      return "SessionEnd";
  }
  // The cases cover all the names, but an enum can hold other values, so the function still needs
  // a return after the switch.
  return "";
}

INSTANTIATE_TEST_SUITE_P(Stops, BackgroundRun,
                         ::testing::Values(Ender::kIconQuit, Ender::kUserStopEvent, Ender::kSessionEnd), EnderName);

}  // namespace
}  // namespace stickbridge
