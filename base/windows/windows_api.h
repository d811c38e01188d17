#pragma once

// windows.h as the program includes it everywhere: without its min and max
// macros, which would break the standard headers after it, and without the
// rarely used parts that only slow the build down.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
