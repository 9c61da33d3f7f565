// Memory taken straight from the system in whole pages and given straight
// back. A connection's record buffers live here: a mapped page holds no
// physical memory until it is written, so a buffer costs what has arrived in
// it, and pages given back (Discard, or the destructor) leave the process at
// once instead of staying in an allocator's arenas.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantry::platform {

class PageMemory {
public:
    PageMemory() = default;
    // Maps bytes (rounded up to whole pages) of zeroed memory; Valid() is
    // false when the system refuses.
    explicit PageMemory(size_t bytes);
    ~PageMemory();
    PageMemory(PageMemory&& other) noexcept;
    PageMemory& operator=(PageMemory&& other) noexcept;
    PageMemory(const PageMemory&) = delete;
    PageMemory& operator=(const PageMemory&) = delete;

    bool Valid() const { return data_ != nullptr; }
    uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }
    // Gives the pages from offset (rounded up to a page) to the end back to
    // the system; the mapping stays and those bytes read as zero (POSIX) or
    // as undefined (Windows) until written again.
    void Discard(size_t offset);

private:
    void Unmap();
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

size_t SystemPageSize();

// What each back end provides for PageMemory: size is whole pages.
namespace pages {
uint8_t* Map(size_t size);  // zeroed, null on failure
void Unmap(uint8_t* data, size_t size);
void Discard(uint8_t* data, size_t size);
}  // namespace pages

// Hands memory the C allocator keeps free back to the system (glibc's
// malloc_trim; nothing where the allocator does it by itself).
void ReturnFreeHeapToSystem();

}  // namespace vantry::platform
