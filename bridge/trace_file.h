#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/text_output.h"

namespace stickbridge {

// The file a trace of the run is written to. It is created, or an existing
// regular file of the user's is emptied; anything else at the path (a link,
// a device, a pipe, a file of another user's or with a second name) is
// refused, so that a trace can never be turned into a write elsewhere.
// Only the trace's writer thread uses it once it is open.
class TraceFile {
 public:
  virtual ~TraceFile() = default;
  // Writes all of the text; false when the file took less.
  virtual bool Write(const char* text, std::size_t length) = 0;
  // Keeps what the file holds as its older part, under the path with ".1"
  // appended (replacing an older part there), and begins an empty file at
  // the path. False when either step failed, and the file is closed.
  virtual bool StartAnew() = 0;
  // The cause of the last failure.
  virtual const SystemError& LastError() const = 0;
};

// Opens the trace file at path, or gives the cause it could not. Defined in
// bridge/<platform>/trace_file.cpp.
std::unique_ptr<TraceFile> OpenTraceFile(const std::string& path, SystemError& cause);

}  // namespace stickbridge
