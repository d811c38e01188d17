#pragma once

#include <unistd.h>

#include "base/unique_owner.h"

namespace stickbridge {

struct FdCloser {
  using Handle = int;
  static constexpr int None() { return -1; }
  static bool IsOpen(int fd) { return fd >= 0; }
  static void Close(int fd) { ::close(fd); }
};

// Owns one file descriptor and closes it when it goes, or is given another.
using UniqueFd = UniqueOwner<FdCloser>;

}  // namespace stickbridge
