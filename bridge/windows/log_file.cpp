#include "bridge/windows/log_file.h"

#include <cstdio>

#include "base/windows/win32_error.h"

namespace stickbridge {

Win32LogCalls Win32LogCalls::System() {
  return {::CreateDirectoryW, ::CreateFileW, ::WriteFile,   ::GetFileSizeEx,
          ::MoveFileExW,      ::CloseHandle, ::GetLocalTime};
}

std::wstring LogFolder() {
  wchar_t folder[MAX_PATH] = {};
  const DWORD length = GetEnvironmentVariableW(L"LOCALAPPDATA", folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::wstring(folder) + L"\\stickbridge";
}

LogFile::LogFile(const Win32LogCalls& calls, std::wstring folder, std::uint64_t boundBytes)
    : calls_(calls), folder_(std::move(folder)), path_(folder_ + L"\\stickbridge.log"), boundBytes_(boundBytes) {}

LogFile::~LogFile() { CloseFile(); }

bool LogFile::Open(SystemError& cause) {
  if (!calls_.createDirectoryW(folder_.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    cause = Win32Error("CreateDirectoryW", Utf8FromWide(folder_.c_str()));
    return false;
  }
  if (!OpenFile(OPEN_ALWAYS)) {
    cause = Win32Error("CreateFileW", Utf8FromWide(path_.c_str()));
    return false;
  }
  return true;
}

bool LogFile::OpenFile(DWORD disposition) {
  file_ = calls_.createFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file_ == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size = {};
  size_ = calls_.getFileSizeEx(file_, &size) ? static_cast<std::uint64_t>(size.QuadPart) : 0;
  return true;
}

void LogFile::Write(const char* text, std::size_t length) {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A piece of a line waits for its end, so that a line is never split
  // between two files.
  for (std::size_t at = 0; at < length; ++at) {
    if (text[at] != '\n') {
      pending_ += text[at];
      continue;
    }
    Put(pending_);
    pending_.clear();
  }
}

// A line that holds text begins with its time; an empty one stays empty.
void LogFile::Put(const std::string& text) {
  std::string line;
  if (!text.empty()) {
    SYSTEMTIME now = {};
    calls_.getLocalTime(&now);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u ", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    line = stamp;
  }
  line += text;
  line += "\r\n";
  if (!Fits(line.size())) MakeRoom(line.size());
  if (file_ == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  if (calls_.writeFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) size_ += written;
}

// Whether a line this long fits the open file's bound. Another background
// bridge of the user (one for another device) adds to the same file, so the
// size is the file's own, not what this one wrote; a line too long for any
// file goes into an empty one.
bool LogFile::Fits(std::size_t length) {
  if (file_ == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size = {};
  if (calls_.getFileSizeEx(file_, &size)) size_ = static_cast<std::uint64_t>(size.QuadPart);
  return size_ == 0 || size_ + length <= boundBytes_;
}

// The file under the log's name is opened again first: another bridge may
// have begun a new one already, and this one's handle then holds the older
// copy, which must not be moved over the new file. Only a file still full
// becomes the older copy, and a new one begins. Should the rename fail (a
// reader that keeps it from being shared), the file begins anew in place,
// so the bound holds all the same. A file that could not be opened again is
// tried again at the next line.
void LogFile::MakeRoom(std::size_t length) {
  CloseFile();
  if (!OpenFile(OPEN_ALWAYS) || Fits(length)) return;
  CloseFile();
  const std::wstring older = path_ + L".1";
  calls_.moveFileExW(path_.c_str(), older.c_str(), MOVEFILE_REPLACE_EXISTING);
  OpenFile(CREATE_ALWAYS);
}

void LogFile::CloseFile() {
  if (file_ != INVALID_HANDLE_VALUE) calls_.closeHandle(file_);
  file_ = INVALID_HANDLE_VALUE;
}

}  // namespace stickbridge
