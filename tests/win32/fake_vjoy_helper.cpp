// A library that our stand-in for vJoy's can be built to need, so that a
// test can load one whose dependency sits beside it, or is missing.
#include <windows.h>

extern "C" __declspec(dllexport) int __cdecl FakeVJoyHelper(void) { return 1; }
