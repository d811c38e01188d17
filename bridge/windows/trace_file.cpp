#include "bridge/trace_file.h"

#include "base/windows/unique_handle.h"
#include "base/windows/win32_error.h"
#include "base/windows/windows_api.h"

namespace stickbridge {

namespace {

// What at an opened path a trace refuses to write: a device (NUL, CON, a
// COM port), a link or junction, a file with a second name. Who may write
// the file is its access list's to say, which the open has asked already.
const char* Refusal(HANDLE file, const BY_HANDLE_FILE_INFORMATION& information) {
  if (GetFileType(file) != FILE_TYPE_DISK) return "not a regular file";
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return "a link, which a trace does not follow";
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "not a regular file";
  if (information.nNumberOfLinks != 1) return "a file with another name, a hard link";
  return nullptr;
}

// Opens path for the trace without following a link at its end, and
// empties the file only once it has passed, so a refused path loses nothing.
// The path is in the program's code page, as its arguments are.
UniqueHandle OpenOwnRegularFile(const std::string& path, SystemError& cause) {
  UniqueHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.IsOpen()) {
    cause = Win32Error("CreateFileA", path);
    return UniqueHandle();
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file.Get()) == FILE_TYPE_DISK && !GetFileInformationByHandle(file.Get(), &information)) {
    cause = Win32Error("GetFileInformationByHandle", path);
    return UniqueHandle();
  }
  if (const char* refusal = Refusal(file.Get(), information)) {
    cause = {"CreateFileA", path, 0, refusal};
    return UniqueHandle();
  }
  if (!SetEndOfFile(file.Get())) {
    cause = Win32Error("SetEndOfFile", path);
    return UniqueHandle();
  }
  return file;
}

class Win32TraceFile : public TraceFile {
 public:
  Win32TraceFile(std::string path, UniqueHandle file) : path_(std::move(path)), file_(std::move(file)) {}

  bool Write(const char* text, std::size_t length) override {
    while (length > 0) {
      const DWORD piece = length > 0x10000000 ? 0x10000000 : static_cast<DWORD>(length);
      DWORD written = 0;
      if (!WriteFile(file_.Get(), text, piece, &written, nullptr) || written == 0) {
        error_ = Win32Error("WriteFile", path_);
        return false;
      }
      text += written;
      length -= written;
    }
    return true;
  }

  // The file is closed before it is moved: Windows moves no file that is
  // open without delete sharing.
  bool StartAnew() override {
    file_.Reset();
    const std::string older = path_ + ".1";
    if (!MoveFileExA(path_.c_str(), older.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      error_ = Win32Error("MoveFileExA", path_);
      return false;
    }
    file_ = OpenOwnRegularFile(path_, error_);
    return file_.IsOpen();
  }

  const SystemError& LastError() const override { return error_; }

 private:
  const std::string path_;
  UniqueHandle file_;
  SystemError error_;
};

}  // namespace

std::unique_ptr<TraceFile> OpenTraceFile(const std::string& path, SystemError& cause) {
  UniqueHandle file = OpenOwnRegularFile(path, cause);
  if (!file.IsOpen()) return nullptr;
  return std::make_unique<Win32TraceFile>(path, std::move(file));
}

}  // namespace stickbridge
