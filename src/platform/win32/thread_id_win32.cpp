#include "platform/threads.h"

#include "platform/win32/win32_files.h"

namespace vantry::platform {

uint64_t CurrentThreadId() { return static_cast<uint64_t>(GetCurrentThreadId()); }

}  // namespace vantry::platform
