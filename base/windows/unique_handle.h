#pragma once

#include "base/unique_owner.h"
#include "base/windows/windows_api.h"

namespace stickbridge {

// Win32 says "no handle" in two ways, INVALID_HANDLE_VALUE (CreateFile) and
// nullptr (CreateEvent and most others): both are none and never closed.
// An owner of nothing holds INVALID_HANDLE_VALUE, which every call refuses.
struct HandleCloser {
  using Handle = HANDLE;
  static Handle None() { return INVALID_HANDLE_VALUE; }
  static bool IsOpen(Handle handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void Close(Handle handle) { ::CloseHandle(handle); }
};

// Owns one Win32 handle that CloseHandle gives back (a file, a device, an
// event) and closes it when it goes, or is given another. Library modules,
// registry keys and device lists have closers and owners of their own.
using UniqueHandle = UniqueOwner<HandleCloser>;

}  // namespace stickbridge
