// windows.h for tests, without the macros that would rename members of our
// own interface (a Win16 left-over and A/W pairs of the same names).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#undef GetFreeSpace
#undef CreateHardLink
#undef CreateSymbolicLink
#undef GetEnvironmentVariable
#endif
