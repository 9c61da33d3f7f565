/*
 * Maps, discards and unmaps private zero-filled memory directly with the system, and can hand
 * unused heap memory back to it.
 */
#include "platform/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vantry::platform {

size_t SystemPageSize() {
    static const size_t size = size_t(::sysconf(_SC_PAGESIZE));
    return size;
}

uint8_t* pages::Map(size_t size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null; callers get null instead.
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

void pages::Unmap(uint8_t* data, size_t size) { ::munmap(data, size); }

// The range reads as zeros afterwards and holds no memory until written.
void pages::Discard(uint8_t* data, size_t size) { ::madvise(data, size, MADV_DONTNEED); }

// Does nothing where the C library is not glibc.
void ReturnFreeHeapToSystem() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace vantry::platform
