#include "platform/page_memory.h"

#include <windows.h>

#include <utility>

namespace vantry::platform {

size_t SystemPageSize() {
    static const size_t size = [] {
        SYSTEM_INFO info{};
        ::GetSystemInfo(&info);
        return size_t(info.dwPageSize);
    }();
    return size;
}

namespace {
size_t RoundUpToPage(size_t bytes) {
    size_t page = SystemPageSize();
    return (bytes + page - 1) / page * page;
}
}  // namespace

// Committed pages take no physical memory until they are touched.
PageMemory::PageMemory(size_t bytes) {
    size_t size = RoundUpToPage(bytes == 0 ? 1 : bytes);
    void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (p == nullptr) return;
    data_ = static_cast<uint8_t*>(p);
    size_ = size;
}

PageMemory::~PageMemory() { Unmap(); }

PageMemory::PageMemory(PageMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageMemory& PageMemory::operator=(PageMemory&& other) noexcept {
    if (this != &other) {
        Unmap();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

// MEM_RESET lets the system drop the pages without writing them out; the
// range stays committed and usable.
void PageMemory::Discard(size_t offset) {
    size_t from = RoundUpToPage(offset);
    if (data_ == nullptr || from >= size_) return;
    ::VirtualAlloc(data_ + from, size_ - from, MEM_RESET, PAGE_READWRITE);
}

void PageMemory::Unmap() {
    if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
    data_ = nullptr;
    size_ = 0;
}

// The Windows heap decommits freed blocks by itself.
void ReturnFreeHeapToSystem() {}

}  // namespace vantry::platform
