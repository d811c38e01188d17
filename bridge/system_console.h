#pragma once

#include <memory>

#include "bridge/console.h"

namespace stickbridge {

// The console of the platform the program was built for, on the process's
// own standard input and output.
std::unique_ptr<Console> MakeSystemConsole();

}  // namespace stickbridge
