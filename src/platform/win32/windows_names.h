// The names below a share top that reach a plain entry of their folder on
// Windows. Internal to src/platform/win32/.
#pragma once

#include <string_view>

namespace vantry::platform::win32 {

// False for "." and "..", a name holding ':' (an alternate data stream), a
// wildcard or another character Windows names cannot hold, a reserved device
// name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-COM9, LPT1-LPT9 and the
// superscript COM1-3/LPT1-3, with or without an extension, any case), and a
// name ending in a dot or a space (which the system would cut off, so that
// it names another entry).
bool IsPlainEntryName(std::string_view name);

}  // namespace vantry::platform::win32
