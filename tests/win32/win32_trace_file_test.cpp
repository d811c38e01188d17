// The trace file on Windows, under Wine on a real file system: created or
// emptied, a device or a file with a second name refused before anything is
// written or emptied, and a full file kept as the older part.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/windows/windows_api.h"
#include "bridge/trace_file.h"
#include "tests/support/file_text.h"
#include "tests/support/trace_file_cases.h"

namespace stickbridge {
namespace {

using testing::FileText;
using testing::PutFileText;

// A folder of the test's own under the temporary folder, removed with what
// it holds.
class TraceFolder {
 public:
  TraceFolder() {
    char temp[MAX_PATH];
    GetTempPathA(static_cast<DWORD>(sizeof temp), temp);
    path_ = std::string(temp) + "stickbridge trace " + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(path_.c_str(), nullptr);
  }
  ~TraceFolder() {
    for (const char* name : {"trace", "trace.1", "victim"}) DeleteFileA((path_ + name).c_str());
    RemoveDirectoryA(path_.c_str());
  }
  std::string operator/(const char* name) const { return path_ + name; }

 private:
  std::string path_;
};

TEST(Win32TraceFile, ANewFileTakesWhatIsWrittenAndAnOldOneIsEmptied) {
  TraceFolder folder;
  SystemError cause;
  {
    const std::unique_ptr<TraceFile> file = OpenTraceFile(folder / "trace", cause);
    ASSERT_NE(file, nullptr) << cause.call << ": " << cause.text;
    EXPECT_TRUE(file->Write("pass=1\n", 7));
  }
  EXPECT_EQ(FileText(folder / "trace"), "pass=1\n");
  const std::unique_ptr<TraceFile> again = OpenTraceFile(folder / "trace", cause);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(FileText(folder / "trace"), "");
}

TEST(Win32TraceFile, ADeviceIsRefused) {
  SystemError cause;
  EXPECT_EQ(OpenTraceFile("NUL", cause), nullptr);
  EXPECT_EQ(cause.call, "CreateFileA");
  EXPECT_EQ(cause.subject, "NUL");
  EXPECT_EQ(cause.text, "not a regular file");
}

TEST(Win32TraceFile, AMissingFolderIsRefusedWithTheSystemsCause) {
  TraceFolder folder;
  SystemError cause;
  EXPECT_EQ(OpenTraceFile(folder / "missing\\trace", cause), nullptr);
  EXPECT_EQ(cause.call, "CreateFileA");
  EXPECT_EQ(cause.code, ERROR_PATH_NOT_FOUND);
}

TEST(Win32TraceFile, AFileWithASecondNameIsRefusedAndKeepsWhatItHolds) {
  TraceFolder folder;
  PutFileText(folder / "victim", "not the trace's\n");
  ASSERT_TRUE(CreateHardLinkA((folder / "trace").c_str(), (folder / "victim").c_str(), nullptr));
  SystemError cause;
  EXPECT_EQ(OpenTraceFile(folder / "trace", cause), nullptr);
  EXPECT_EQ(cause.text, "a file with another name, a hard link");
  EXPECT_EQ(FileText(folder / "victim"), "not the trace's\n");
}

TEST(Win32TraceFile, BegunAnewKeepsTheFullFileAsTheOlderPart) {
  TraceFolder folder;
  PutFileText(folder / "trace.1", "an older part\n");
  testing::ExpectBegunAnewKeepsTheFullFileAsTheOlderPart(folder / "trace");
}

}  // namespace
}  // namespace stickbridge
