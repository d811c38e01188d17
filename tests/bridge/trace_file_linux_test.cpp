// The trace file on Linux, on a real file system: created for the user
// alone, an existing file of the user's emptied, and everything else at the
// path refused before anything is written or emptied, so that --trace can
// never be turned into a write elsewhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "bridge/trace_file.h"
#include "tests/support/file_text.h"
#include "tests/support/trace_file_cases.h"

namespace stickbridge {
namespace {

using testing::FileText;
using testing::PutFileText;

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/stickbridge-trace-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

TEST(LinuxTraceFile, ANewFileIsTheUsersAloneAndTakesWhatIsWritten) {
  TempFolder folder;
  SystemError cause;
  const std::unique_ptr<TraceFile> file = OpenTraceFile(folder / "trace", cause);
  ASSERT_NE(file, nullptr) << cause.call << ": " << cause.text;
  struct stat status {};
  ASSERT_EQ(stat((folder / "trace").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_TRUE(file->Write("pass=1\n", 7));
  EXPECT_EQ(FileText(folder / "trace"), "pass=1\n");
}

TEST(LinuxTraceFile, AnExistingFileOfTheUsersIsEmptied) {
  TempFolder folder;
  PutFileText(folder / "trace", "an older trace\n");
  SystemError cause;
  const std::unique_ptr<TraceFile> file = OpenTraceFile(folder / "trace", cause);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(FileText(folder / "trace"), "");
}

// What stands at the path, and the cause it is refused with; whatever the
// path leads to is left as it was.
struct RefusedPath {
  const char* name;
  std::function<std::string(const TempFolder&)> make;  // gives the path
  std::string call;
  long code;
  std::string text;
};
void PrintTo(const RefusedPath& value, std::ostream* out) { *out << value.name; }

class LinuxTraceFileRefuses : public ::testing::TestWithParam<RefusedPath> {};

TEST_P(LinuxTraceFileRefuses, WithItsCauseAndTouchesNothing) {
  TempFolder folder;
  PutFileText(folder / "victim", "not the trace's\n");
  const std::string path = GetParam().make(folder);
  SystemError cause;
  EXPECT_EQ(OpenTraceFile(path, cause), nullptr);
  EXPECT_EQ(cause.call, GetParam().call);
  EXPECT_EQ(cause.subject, path);
  EXPECT_EQ(cause.code, GetParam().code);
  EXPECT_EQ(cause.text, GetParam().text);
  EXPECT_EQ(FileText(folder / "victim"), "not the trace's\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinuxTraceFileRefuses,
    ::testing::Values(RefusedPath{"ASymbolicLink",
                                  [](const TempFolder& folder) {
                                    symlink((folder / "victim").c_str(), (folder / "trace").c_str());
                                    return folder / "trace";
                                  },
                                  "open", ELOOP, "a symbolic link, which a trace does not follow"},
                      RefusedPath{"AHardLink",
                                  [](const TempFolder& folder) {
                                    link((folder / "victim").c_str(), (folder / "trace").c_str());
                                    return folder / "trace";
                                  },
                                  "open", 0, "a file with another name, a hard link"},
                      RefusedPath{"APipeWithNoReader",
                                  [](const TempFolder& folder) {
                                    mkfifo((folder / "trace").c_str(), 0600);
                                    return folder / "trace";
                                  },
                                  "open", ENXIO, "not a regular file"},
                      RefusedPath{"ADevice", [](const TempFolder&) { return std::string("/dev/null"); }, "open", 0,
                                  "not a regular file"},
                      RefusedPath{"AFolder", [](const TempFolder& folder) { return folder / "."; }, "open", EISDIR,
                                  "Is a directory"},
                      RefusedPath{"AMissingFolder", [](const TempFolder& folder) { return folder / "missing/trace"; },
                                  "open", ENOENT, "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

// The older part takes the place of whatever had its name, a link
// included, and never writes through it.
TEST(LinuxTraceFile, BegunAnewKeepsTheFullFileAsTheOlderPart) {
  TempFolder folder;
  PutFileText(folder / "victim", "not the trace's\n");
  symlink((folder / "victim").c_str(), (folder / "trace.1").c_str());

  testing::ExpectBegunAnewKeepsTheFullFileAsTheOlderPart(folder / "trace");
  EXPECT_EQ(FileText(folder / "victim"), "not the trace's\n");
  struct stat status {};
  ASSERT_EQ(lstat((folder / "trace.1").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
}

}  // namespace
}  // namespace stickbridge
