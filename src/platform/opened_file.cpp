// What OpenedFile does the same on both systems: ownership of the handle and
// the two ways of opening; the back ends open, close, read and write.
#include "platform/file_io.h"

namespace vantry::platform {

// Leaves LastCrtError alone: a file going out of scope must not hide why
// the operation before it failed.
OpenedFile::~OpenedFile() {
    if (handle_ != kInvalid) CloseHandleOf(handle_);
}

OpenedFile::OpenedFile(OpenedFile&& other) noexcept : handle_(other.handle_), writable_(other.writable_) {
    other.handle_ = kInvalid;
    other.writable_ = false;
}

OpenedFile& OpenedFile::operator=(OpenedFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != kInvalid) CloseHandleOf(handle_);
        handle_ = other.handle_;
        writable_ = other.writable_;
        other.handle_ = kInvalid;
        other.writable_ = false;
    }
    return *this;
}

bool OpenedFile::OpenForReading(const ItemRef& item) { return Open(item, false, FileCreation::kOpenExisting); }

bool OpenedFile::OpenForWriting(const ItemRef& item, FileCreation creation) { return Open(item, true, creation); }

}  // namespace vantry::platform
