#include "platform/threads.h"

#include "platform/win32/win32_files.h"

namespace vantry::platform {

uint64_t CurrentThreadId() { return static_cast<uint64_t>(GetCurrentThreadId()); }

// The loader's own flag: set once ExitProcess has ended the other threads
// and begun unloading, false during a FreeLibrary.
bool OtherThreadsEndedByProcessExit() {
    using ShutdownQuery = BOOLEAN(WINAPI*)();
    static const ShutdownQuery query = reinterpret_cast<ShutdownQuery>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return query != nullptr && query() != FALSE;
}

}  // namespace vantry::platform
