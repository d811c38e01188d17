#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/text_output.h"
#include "base/windows/windows_api.h"

namespace stickbridge {

// The file calls behind the background bridge's log. The program uses the
// real ones; a test stands in its own to see the lines and the rotation.
struct Win32LogCalls {
  BOOL(WINAPI* createDirectoryW)(LPCWSTR, LPSECURITY_ATTRIBUTES);
  HANDLE(WINAPI* createFileW)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* writeFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* getFileSizeEx)(HANDLE, PLARGE_INTEGER);
  BOOL(WINAPI* moveFileExW)(LPCWSTR, LPCWSTR, DWORD);
  BOOL(WINAPI* closeHandle)(HANDLE);
  VOID(WINAPI* getLocalTime)(LPSYSTEMTIME);

  static Win32LogCalls System();
};

// The folder the background bridge's log lies in: stickbridge in the
// user's %LOCALAPPDATA%; empty when the environment does not name one.
std::wstring LogFolder();

// A log of the lines a run prints, each line that holds text begun with
// its local time ("2027-01-04 07:55:02 "), ended with CRLF as Windows'
// text files are. It keeps to its bound, counting what a bridge for another
// device adds to the same file: the line that would take it past the bound
// begins a new file, and the old one is kept as stickbridge.log.1 (one
// older copy; the one before it goes). It is opened for other
// programs to read, and to rename, while it is written.
class LogFile {
 public:
  static constexpr std::uint64_t kDefaultBoundBytes = 1024 * 1024;

  LogFile(const Win32LogCalls& calls, std::wstring folder, std::uint64_t boundBytes = kDefaultBoundBytes);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Makes the folder and opens the file to add to it; false, with the
  // cause, when it could not.
  bool Open(SystemError& cause);
  // Adds text: whole lines, or pieces of one. Safe from any thread.
  void Write(const char* text, std::size_t length);

  const std::wstring& Path() const { return path_; }

 private:
  bool OpenFile(DWORD disposition);
  bool Fits(std::size_t length);
  void MakeRoom(std::size_t length);
  void CloseFile();
  void Put(const std::string& text);

  const Win32LogCalls calls_;
  const std::wstring folder_;
  const std::wstring path_;
  const std::uint64_t boundBytes_;
  std::mutex mutex_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  std::uint64_t size_ = 0;
  std::string pending_;
};

}  // namespace stickbridge
