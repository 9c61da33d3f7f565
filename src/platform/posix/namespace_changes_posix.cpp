// Removing, creating, renaming and hard-linking entries of a walk's folder.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/file_services.h"
#include "platform/posix/posix_files.h"

namespace vantry::platform {

using namespace posix;

namespace {

bool SameFolder(int a, int b) {
    struct stat first {}, second {};
    return fstat(a, &first) == 0 && fstat(b, &second) == 0 && SameItem(first, second);
}

// renameat that never replaces what is at the target, as `_wrename` does.
// Where the file system cannot promise that, the target is tested first.
bool RenameWithoutReplacing(int fromFolder, const std::string& from, int toFolder, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (renameat2(fromFolder, from.c_str(), toFolder, to.c_str(), RENAME_NOREPLACE) == 0) return Succeed();
    if (errno != EINVAL && errno != ENOSYS) return FailWithErrno();
#endif
    struct stat existing {};
    if (fstatat(toFolder, to.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return Fail(kCrtExists);
    if (renameat(fromFolder, from.c_str(), toFolder, to.c_str()) != 0) return FailWithErrno();
    return Succeed();
}

// In a folder that ignores case, "a" and "A" are one entry and the system
// takes a rename between them for a rename onto itself; a detour through a
// name of our own makes the new spelling stick.
bool RenameChangingCase(int folder, const std::string& from, const std::string& to) {
    static std::atomic<unsigned> counter{0};
    std::string detour = ".vantry-rename-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    if (!RenameWithoutReplacing(folder, from, folder, detour)) return false;
    if (RenameWithoutReplacing(folder, detour, folder, to)) return true;
    int error = LastCrtError();
    renameat(folder, detour.c_str(), folder, from.c_str());
    return Fail(error);
}

}  // namespace

bool ItemRef::RemoveFile() const {
    if (!Valid()) return Fail(kCrtNoEntry);
    if (isTop_) return Fail(kCrtAccessDenied);
    struct stat status {};
    if (!StatNoFollow(int(parent_), name_, &status)) return false;
    if (S_ISDIR(status.st_mode) || (S_ISREG(status.st_mode) && WithoutWriteBits(status)))
        return Fail(kCrtAccessDenied);
    if (unlinkat(int(parent_), name_.c_str(), 0) != 0) return FailWithErrno();
    return Succeed();
}

bool ItemRef::CreateFolder() const {
    if (!Valid()) return Fail(kCrtNoEntry);
    if (isTop_) return Fail(kCrtAccessDenied);
    // mkdirat never follows a link at the name: it reports EEXIST.
    if (mkdirat(int(parent_), name_.c_str(), 0777) != 0) return FailWithErrno();
    return Succeed();
}

bool ItemRef::RemoveEmptyFolder() const {
    if (!Valid()) return Fail(kCrtNoEntry);
    if (isTop_) return Fail(kCrtAccessDenied);
    struct stat status {};
    if (!StatNoFollow(int(parent_), name_, &status)) return false;
    if (S_ISLNK(status.st_mode)) {
        if ((AttributesOf(status, int(parent_), name_.c_str()) & kAttributeDirectory) == 0)
            return Fail(kCrtNotDirectory);
        if (unlinkat(int(parent_), name_.c_str(), 0) != 0) return FailWithErrno();
        return Succeed();
    }
    if (!S_ISDIR(status.st_mode)) return Fail(kCrtNotDirectory);
    if (WithoutWriteBits(status)) return Fail(kCrtAccessDenied);
    if (unlinkat(int(parent_), name_.c_str(), AT_REMOVEDIR) != 0)
        return errno == EEXIST ? Fail(kCrtNotEmpty) : FailWithErrno();  // POSIX allows either
    return Succeed();
}

bool ItemRef::RenameTo(const ItemRef& target) const {
    if (!RenameEndsAllowed(target)) return false;
    struct stat source {};
    if (!StatNoFollow(int(parent_), name_, &source)) return false;
    struct stat existing {};
    if (fstatat(int(target.parent_), target.name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        bool sameEntry = SameItem(source, existing) && SameFolder(int(parent_), int(target.parent_));
        if (sameEntry && name_ == target.name_) return Succeed();  // onto itself: nothing to do
        // Two names of one item in one folder: one entry spelled two ways
        // (the folder ignores case), or two hard links.
        std::optional<std::string> stored = sameEntry ? target.StoredName() : std::nullopt;
        if (stored && *stored == name_) return RenameChangingCase(int(parent_), name_, target.name_);
        return Fail(kCrtExists);
    }
    return RenameWithoutReplacing(int(parent_), name_, int(target.parent_), target.name_);
}

bool ItemRef::RenameReplacing(const ItemRef& target) const {
    if (!RenameEndsAllowed(target)) return false;
    struct stat source {};
    if (!StatNoFollow(int(parent_), name_, &source)) return false;
    struct stat existing {};
    if (fstatat(int(target.parent_), target.name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (SameItem(source, existing)) return Succeed();  // two names of one file: rename leaves both
        // The system's own answers, checked first so that every back end
        // and every file system gives the same ones.
        if (S_ISDIR(source.st_mode) && !S_ISDIR(existing.st_mode)) return Fail(kCrtNotDirectory);
        if (!S_ISDIR(source.st_mode) && S_ISDIR(existing.st_mode)) return Fail(kCrtIsDirectory);
    }
    // renameat replaces an existing target atomically.
    if (renameat(int(parent_), name_.c_str(), int(target.parent_), target.name_.c_str()) != 0)
        return errno == EEXIST ? Fail(kCrtNotEmpty) : FailWithErrno();  // POSIX allows either for a full folder
    return Succeed();
}

bool ItemRef::SameFileAs(const ItemRef& other) const {
    if (!Valid() || !other.Valid()) return Fail(kCrtNoEntry);
    struct stat first {}, second {};
    if (!StatNoFollow(int(parent_), name_, &first) || !StatNoFollow(int(other.parent_), other.name_, &second))
        return false;
    return SameItem(first, second);
}

bool ItemRef::CreateHardLink(const ItemRef& newName) const {
    if (!Valid() || !newName.Valid()) return Fail(kCrtNoEntry);
    if (newName.isTop_) return Fail(kCrtAccessDenied);
    struct stat status {};
    if (!StatNoFollow(int(parent_), name_, &status)) return false;
    if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) return Fail(kCrtAccessDenied);
    // Flags 0: a link is linked as itself, never through to its target.
    if (linkat(int(parent_), name_.c_str(), int(newName.parent_), newName.name_.c_str(), 0) != 0)
        return FailWithErrno();
    return Succeed();
}

}  // namespace vantry::platform
