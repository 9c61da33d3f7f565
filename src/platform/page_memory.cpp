/*
 * Each object owns at most one whole-page mapping, which moves hand over and the destructor gives
 * back through the back end's pages functions.
 */
#include "platform/page_memory.h"

#include <utility>

namespace vantry::platform {

namespace {
size_t RoundUpToPage(size_t bytes) {
    size_t page = SystemPageSize();
    // With 4096-byte pages, 1 and 4096 both give 4096, and 4097 gives 8192.
    return (bytes + page - 1) / page * page;
}
}  // namespace

PageMemory::PageMemory(size_t bytes) {
    // Zero bytes still take one page.
    size_t size = RoundUpToPage(bytes == 0 ? 1 : bytes);
    data_ = pages::Map(size);
    if (data_ != nullptr) size_ = size;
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
    // Rounding up spares the page that holds bytes before offset: with 4096-byte pages, 5000
    // discards from 8192.
    size_t from = RoundUpToPage(offset);
    if (data_ == nullptr || from >= size_) return;
    pages::Discard(data_ + from, size_ - from);
}

void PageMemory::Unmap() {
    if (data_ != nullptr) pages::Unmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace vantry::platform
