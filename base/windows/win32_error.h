#pragma once

#include <string>

#include "base/text_output.h"
#include "base/windows/windows_api.h"

namespace stickbridge {

// Windows' wide text as UTF-8; a null text is empty.
std::string Utf8FromWide(const wchar_t* wide);

// The cause of a failed Windows call, from the error code the call left
// (GetLastError), with the system's own message for it.
SystemError Win32Error(const char* call, std::string subject, DWORD code = GetLastError());

}  // namespace stickbridge
