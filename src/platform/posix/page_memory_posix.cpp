#include "platform/page_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vantry::platform {

size_t SystemPageSize() {
    static const size_t size = size_t(::sysconf(_SC_PAGESIZE));
    return size;
}

namespace {
size_t RoundUpToPage(size_t bytes) {
    size_t page = SystemPageSize();
    return (bytes + page - 1) / page * page;
}
}  // namespace

PageMemory::PageMemory(size_t bytes) {
    size_t size = RoundUpToPage(bytes == 0 ? 1 : bytes);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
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

void PageMemory::Discard(size_t offset) {
    size_t from = RoundUpToPage(offset);
    if (data_ == nullptr || from >= size_) return;
    ::madvise(data_ + from, size_ - from, MADV_DONTNEED);
}

void PageMemory::Unmap() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

void ReturnFreeHeapToSystem() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace vantry::platform
