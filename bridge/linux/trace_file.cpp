#include "bridge/trace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/linux/errno_error.h"
#include "base/linux/unique_fd.h"

namespace stickbridge {

namespace {

// Opens path for the trace: without following a link at its end and
// without blocking on a pipe, then holds what it found to be a regular file
// of the user's with no other name before emptying it. A file is never
// emptied before it has passed, so a refused path loses nothing.
UniqueFd OpenOwnRegularFile(const std::string& path, SystemError& cause) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.IsOpen()) {
    // A pipe with no reader is refused as ENXIO, before it could be tested.
    const int failure = errno;
    cause = failure == ELOOP   ? SystemError{"open", path, ELOOP, "a symbolic link, which a trace does not follow"}
            : failure == ENXIO ? SystemError{"open", path, ENXIO, "not a regular file"}
                               : ErrnoError("open", path, failure);
    return UniqueFd();
  }
  struct stat status {};
  if (::fstat(fd.Get(), &status) != 0) {
    cause = ErrnoError("fstat", path);
    return UniqueFd();
  }
  const char* refusal = !S_ISREG(status.st_mode)       ? "not a regular file"
                        : status.st_uid != ::geteuid() ? "a file of another user's"
                        : status.st_nlink != 1         ? "a file with another name, a hard link"
                                                       : nullptr;
  if (refusal != nullptr) {
    cause = {"open", path, 0, refusal};
    return UniqueFd();
  }
  if (::ftruncate(fd.Get(), 0) != 0) {
    cause = ErrnoError("ftruncate", path);
    return UniqueFd();
  }
  return fd;
}

class LinuxTraceFile : public TraceFile {
 public:
  LinuxTraceFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  bool Write(const char* text, std::size_t length) override {
    while (length > 0) {
      const ssize_t written = ::write(fd_.Get(), text, length);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        error_ = written < 0 ? ErrnoError("write", path_) : SystemError{"write", path_, 0, "nothing written"};
        return false;
      }
      text += written;
      length -= static_cast<std::size_t>(written);
    }
    return true;
  }

  bool StartAnew() override {
    fd_.Reset();
    const std::string older = path_ + ".1";
    if (::rename(path_.c_str(), older.c_str()) != 0) {
      error_ = ErrnoError("rename", path_);
      return false;
    }
    fd_ = OpenOwnRegularFile(path_, error_);
    return fd_.IsOpen();
  }

  const SystemError& LastError() const override { return error_; }

 private:
  const std::string path_;
  UniqueFd fd_;
  SystemError error_;
};

}  // namespace

std::unique_ptr<TraceFile> OpenTraceFile(const std::string& path, SystemError& cause) {
  UniqueFd fd = OpenOwnRegularFile(path, cause);
  if (!fd.IsOpen()) return nullptr;
  return std::make_unique<LinuxTraceFile>(path, std::move(fd));
}

}  // namespace stickbridge
