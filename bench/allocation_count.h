#pragma once

// Every global allocation function is replaced in the benchmark executable
// so that any allocation the cycle makes is seen, whichever form of new it
// uses. They count on the thread that is being measured only (see
// call_count.h); malloc is counted there as well, so a plain new shows up in
// both figures.

#include <cstdint>

namespace stickbridge::bench {

void ResetNewCount();
// operator new calls on this thread, while counting was on, since the reset.
std::uint64_t NewCount();

}  // namespace stickbridge::bench
