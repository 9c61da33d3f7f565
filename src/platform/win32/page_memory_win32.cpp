#include "platform/page_memory.h"

#include <windows.h>

namespace vantry::platform {

size_t SystemPageSize() {
    static const size_t size = [] {
        SYSTEM_INFO info{};
        ::GetSystemInfo(&info);
        return size_t(info.dwPageSize);
    }();
    return size;
}

// Committed pages take no physical memory until they are touched.
uint8_t* pages::Map(size_t size) {
    return static_cast<uint8_t*>(::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void pages::Unmap(uint8_t* data, size_t) { ::VirtualFree(data, 0, MEM_RELEASE); }

// MEM_RESET lets the system drop the pages without writing them out; the
// range stays committed and usable.
void pages::Discard(uint8_t* data, size_t size) { ::VirtualAlloc(data, size, MEM_RESET, PAGE_READWRITE); }

// The Windows heap decommits freed blocks by itself.
void ReturnFreeHeapToSystem() {}

}  // namespace vantry::platform
