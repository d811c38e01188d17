#pragma once

// What the trace file does alike on every platform, for each platform's
// test of its own file on a real file system. Plain C++ and GoogleTest
// only: the Windows tests build it too.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bridge/trace_file.h"
#include "tests/support/file_text.h"

namespace stickbridge::testing {

// A trace at path that is written, begun anew and written again: the first
// text is kept as the older part at path.1, in place of whatever had that
// name, and the path holds the second alone.
inline void ExpectBegunAnewKeepsTheFullFileAsTheOlderPart(const std::string& path) {
  SystemError cause;
  const std::unique_ptr<TraceFile> file = OpenTraceFile(path, cause);
  ASSERT_NE(file, nullptr) << cause.call << ": " << cause.text;
  ASSERT_TRUE(file->Write("first\n", 6));

  ASSERT_TRUE(file->StartAnew()) << file->LastError().call << ": " << file->LastError().text;
  ASSERT_TRUE(file->Write("second\n", 7));

  EXPECT_EQ(FileText(path + ".1"), "first\n");
  EXPECT_EQ(FileText(path), "second\n");
}

}  // namespace stickbridge::testing
