// The ownership of an AppendOnlyFile, the same on both systems; the back
// ends open, write and close it.
#include "platform/native_files.h"

namespace vantry::platform {

AppendOnlyFile::~AppendOnlyFile() { Close(); }

AppendOnlyFile& AppendOnlyFile::operator=(AppendOnlyFile&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = other.handle_;
        other.handle_ = kNone;
    }
    return *this;
}

}  // namespace vantry::platform
