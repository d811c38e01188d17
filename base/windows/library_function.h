#pragma once

#include "base/windows/windows_api.h"

namespace stickbridge {

// A function a loaded library exports, by name; false, and null, when it
// has none. GetProcAddress hands back a generic function pointer; the type
// the library gives that export is the caller's to know.
template <typename Function>
bool FindLibraryFunction(HMODULE library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
  return function != nullptr;
}

}  // namespace stickbridge
