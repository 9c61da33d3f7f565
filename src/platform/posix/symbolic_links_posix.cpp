// Symbolic links made from a client's text, and read back for a client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/drive_paths.h"
#include "platform/file_services.h"
#include "platform/path_components.h"
#include "platform/posix/posix_files.h"
#include "platform/relative_paths.h"

namespace vantry::platform {

using namespace posix;

bool ItemRef::CreateSymbolicLink(std::string_view target) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    if (isTop_) return Fail(kCrtAccessDenied);
    if (target.empty() || target.find('\0') != std::string_view::npos) return Fail(kCrtInvalid);
    std::string stored(target);
    std::replace(stored.begin(), stored.end(), '\\', '/');
    // symlinkat never follows anything: the text is stored, not resolved.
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
    *target = LinkTarget();
    target->stored = text;
    if (text.empty() || text[0] != '/') {
        target->form = LinkTargetForm::kRelative;
        target->text = std::move(text);
        return Succeed();
    }
    // Absolute: only a path on a mapped drive can be reached from the link's
    // folder, and letter case matters on POSIX.
    std::optional<std::string> windowsTarget = FromNativePath(text);
    std::optional<std::string> relative =
        windowsTarget ? LinkTextOfAbsoluteTarget(windowsPath_, *windowsTarget, LetterCase::kSignificant)
                      : std::nullopt;
    if (relative) {
        target->form = LinkTargetForm::kRelative;
        target->text = std::move(*relative);
    }
    return Succeed();
}

}  // namespace vantry::platform
