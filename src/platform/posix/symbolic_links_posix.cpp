// Symbolic links made from a client's text, and read back for a client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_services.h"
#include "platform/posix/posix_files.h"

namespace vantry::platform {

using namespace posix;

bool ItemRef::CreateSymbolicLink(std::string_view target) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    if (isTop_) return Fail(kCrtAccessDenied);
    if (target.empty() || target.find('\0') != std::string_view::npos) return Fail(kCrtInvalid);
    // symlinkat never follows anything: the text is stored, not resolved.
    const std::string stored(target);
    if (symlinkat(stored.c_str(), int(parent_), name_.c_str()) != 0) return FailWithErrno();
    return Succeed();
}

bool ItemRef::ReadLinkTarget(LinkTarget* target) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    struct stat status {};
    if (!StatNoFollow(int(parent_), name_, &status)) return false;
    if (!S_ISLNK(status.st_mode)) return Fail(kCrtInvalid);
    // The size the status gives may be stale or 0 (some file systems): grow
    // until the whole text fits with room to spare.
    std::string text(size_t(std::max<off_t>(status.st_size, 255)) + 1, '\0');
    for (;;) {
        ssize_t n = readlinkat(int(parent_), name_.c_str(), text.data(), text.size());
        if (n < 0) return FailWithErrno();
        if (size_t(n) < text.size()) {
            text.resize(size_t(n));
            break;
        }
        text.resize(text.size() * 2);
    }
    // Relative or absolute, the text is the client's to resolve on its side;
    // nothing here follows it.
    *target = LinkTarget();
    target->text = std::move(text);
    return Succeed();
}

}  // namespace vantry::platform
