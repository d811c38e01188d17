#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/system_error.h"

namespace stickbridge {

// The cause of a failed system call, from errno as the call left it.
inline SystemError ErrnoError(const char* call, std::string subject, int code = errno) {
  return {call, std::move(subject), code, std::strerror(code)};
}

}  // namespace stickbridge
