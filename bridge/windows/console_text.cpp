#include "bridge/windows/console_text.h"

#include <fcntl.h>
#include <io.h>

namespace stickbridge {

namespace {

// The most WriteConsoleW is handed at once: a whole line of the program's
// fits (Print formats into 1024 bytes), and no line costs an allocation.
constexpr std::size_t kWideChunk = 1024;

bool IsContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// How many bytes of UTF-8 text make up its first `units` UTF-16 units. A
// character of two units (beyond the Basic Multilingual Plane) of which the
// console took only the first counts as not taken.
std::size_t Utf8BytesOfUnits(const char* text, std::size_t length, std::size_t units) {
  std::size_t at = 0;
  while (at < length && units > 0) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    const std::size_t unitsOfIt = size == 4 ? 2 : 1;
    if (unitsOfIt > units || at + size > length) break;
    at += size;
    units -= unitsOfIt;
  }
  return at;
}

// The first piece of text that fits the wide buffer and ends on a whole
// character.
std::size_t PieceLength(const char* text, std::size_t length) {
  const std::size_t most = length < kWideChunk ? length : kWideChunk;
  std::size_t piece = most;
  while (piece < length && piece > 0 && IsContinuationByte(text[piece])) --piece;
  return piece == 0 ? most : piece;
}

}  // namespace

std::size_t WriteUtf8ToConsole(const Win32ConsoleCalls& calls, HANDLE console, const char* text, std::size_t length) {
  wchar_t wide[kWideChunk];
  std::size_t done = 0;
  while (done < length) {
    const char* rest = text + done;
    const std::size_t piece = PieceLength(rest, length - done);
    const int count =
        MultiByteToWideChar(CP_UTF8, 0, rest, static_cast<int>(piece), wide, static_cast<int>(kWideChunk));
    if (count <= 0) return done;
    for (DWORD at = 0; at < static_cast<DWORD>(count);) {
      DWORD written = 0;
      if (!calls.writeConsoleW(console, wide + at, static_cast<DWORD>(count) - at, &written, nullptr) || written == 0) {
        return done + Utf8BytesOfUnits(rest, piece, at);
      }
      at += written;
    }
    done += piece;
  }
  return done;
}

void WriteUtf8(const Win32ConsoleCalls& calls, DWORD standardHandle, std::FILE* stream, const char* text,
               std::size_t length) {
  std::fflush(stream);
  const HANDLE handle = calls.getStdHandle(standardHandle);
  DWORD mode = 0;
  const bool isConsole = handle != nullptr && handle != INVALID_HANDLE_VALUE && calls.getConsoleMode(handle, &mode);
  const std::size_t done = isConsole ? WriteUtf8ToConsole(calls, handle, text, length) : 0;
  if (done == length) return;
  std::fwrite(text + done, 1, length - done, stream);
  std::fflush(stream);
}

bool WriteBytes(const Win32ConsoleCalls& calls, HANDLE handle, const char* text, std::size_t length,
                bool lineEndsAsCrLf) {
  char translated[1024];
  while (length > 0) {
    const char* piece = text;
    std::size_t pieceLength = 0;
    std::size_t taken = 0;
    if (lineEndsAsCrLf) {
      while (taken < length && pieceLength + 2 <= sizeof translated) {
        if (text[taken] == '\n') translated[pieceLength++] = '\r';
        translated[pieceLength++] = text[taken++];
      }
      piece = translated;
    } else {
      taken = pieceLength = length;
    }
    for (std::size_t at = 0; at < pieceLength;) {
      DWORD written = 0;
      if (!calls.writeFile(handle, piece + at, static_cast<DWORD>(pieceLength - at), &written, nullptr) ||
          written == 0) {
        return false;
      }
      at += written;
    }
    text += taken;
    length -= taken;
  }
  return true;
}

bool WritesLineEndsAsCrLf(std::FILE* stream) {
  const int descriptor = _fileno(stream);
  if (descriptor < 0) return false;
  const int mode = _setmode(descriptor, _O_BINARY);
  if (mode == -1) return false;
  _setmode(descriptor, mode);
  return (mode & _O_TEXT) != 0;
}

}  // namespace stickbridge
