// What OpenedFile does the same on both systems: ownership of the handle and
// the two ways of opening; the back ends open, close, read and write.
#include "platform/file_io.h"

#include <utility>

namespace vantry::platform {

// Leaves LastCrtError alone: a file going out of scope must not hide why
// the operation before it failed.
OpenedFile::~OpenedFile() {
    if (handle_ != kInvalid) CloseHandleOf(handle_);
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept
    : handle_(other.handle_), writable_(other.writable_), openedAt_(std::move(other.openedAt_)) {
    other.handle_ = kInvalid;
    other.writable_ = false;
}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != kInvalid) CloseHandleOf(handle_);
        handle_ = other.handle_;
        writable_ = other.writable_;
        openedAt_ = std::move(other.openedAt_);
        other.handle_ = kInvalid;
        other.writable_ = false;
    }
    return *this;
}

bool OpenedFile::OpenForReading(const ItemRef& item) { return OpenAt(item, false, FileCreation::kOpenExisting); }

bool OpenedFile::OpenForWriting(const ItemRef& item, FileCreation creation) { return OpenAt(item, true, creation); }

bool OpenedFile::OpenAt(const ItemRef& item, bool writable, FileCreation creation) {
    if (!Open(item, writable, creation)) return false;
    openedAt_ = item.WindowsPath();
    return true;
}

}  // namespace vantry::platform
