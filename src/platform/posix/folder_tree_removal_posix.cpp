// Removal of a whole folder tree through folder descriptors.
//
// One folder is open at a time and no path is ever built for the system, so
// neither depth nor path length has a limit. Leaving a folder goes through
// its ".." entry, which must be the very folder the removal came from: a
// tree moved away meanwhile ends the removal instead of taking it elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/file_services.h"
#include "platform/path_components.h"
#include "platform/posix/posix_files.h"

namespace vantry::platform {

using namespace posix;

namespace {

constexpr int kFolderToEmpty = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// What a folder needs before its entries can be removed: owner write and
// search permission (the read-only attribute cleared, in Windows terms).
void MakeEmptiable(int parentFd, const std::string& name, const struct stat& status) {
    mode_t wanted = (status.st_mode & 07777) | S_IWUSR | S_IXUSR;
    if (wanted != (status.st_mode & 07777)) fchmodat(parentFd, name.c_str(), wanted, AT_SYMLINK_NOFOLLOW);
}

bool ListNames(int folderFd, std::vector<std::string>* names) {
    FileDescriptor listing(dup(folderFd));
    if (!listing.Valid()) return FailWithErrno();
    DirStream dir(fdopendir(listing.Get()));
    if (!dir) return FailWithErrno();
    listing.Release();
    for (;;) {
        errno = 0;
        dirent* entry = readdir(dir.get());
        if (entry == nullptr) return errno == 0 ? Succeed() : FailWithErrno();
        std::string name(entry->d_name);
        if (!IsDots(name)) names->push_back(std::move(name));
    }
}

class TreeRemoval {
public:
    TreeRemoval(int topParent, std::string path, const RemovedItemSink& removed)
        : topParent_(topParent), path_(std::move(path)), removed_(removed) {}

    bool Run(const std::string& name, const struct stat& status) {
        if (!Enter(topParent_, name, status)) return false;
        while (!levels_.empty()) {
            Level& level = levels_.back();
            if (level.pending.empty()) {
                if (!Leave()) return false;
                continue;
            }
            std::string entry = std::move(level.pending.back());
            level.pending.pop_back();
            if (!RemoveEntry(entry)) return false;
        }
        return Succeed();
    }

private:
    struct Level {
        std::string name;        // the folder's name in its parent
        struct stat identity {}; // the folder itself, to recognise it from below
        std::vector<std::string> pending;
    };

    void Report(const std::string& path) const {
        if (removed_) removed_(path);
    }

    bool Enter(int parentFd, const std::string& name, const struct stat& status) {
        MakeEmptiable(parentFd, name, status);
        FileDescriptor folder(openat(parentFd, name.c_str(), kFolderToEmpty));
        if (!folder.Valid()) return FailWithErrno();
        Level level;
        level.name = name;
        if (fstat(folder.Get(), &level.identity) != 0) return FailWithErrno();
        if (!SameItem(level.identity, status)) return Fail(kCrtAccessDenied);  // replaced meanwhile
        if (!ListNames(folder.Get(), &level.pending)) return false;
        if (!levels_.empty()) path_ += "\\" + name;
        levels_.push_back(std::move(level));
        current_ = std::move(folder);
        return true;
    }

    bool RemoveEntry(const std::string& name) {
        struct stat status {};
        if (fstatat(current_.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? true : FailWithErrno();  // gone already is fine
        // A link, to a folder or not, is an entry like a file: never entered.
        if (S_ISDIR(status.st_mode)) {
            // Another volume mounted here is not part of the tree; on Windows
            // its mount point would be a junction, removed as a link.
            if (status.st_dev != levels_.front().identity.st_dev) return Fail(kCrtBusy);
            return Enter(current_.Get(), name, status);
        }
        if (unlinkat(current_.Get(), name.c_str(), 0) != 0) return errno == ENOENT ? true : FailWithErrno();
        Report(path_ + "\\" + name);
        return true;
    }

    // Removes the emptied folder on top of the stack and goes back to its parent.
    bool Leave() {
        FileDescriptor parent;
        int parentFd = topParent_;
        if (levels_.size() > 1) {
            parent = FileDescriptor(openat(current_.Get(), "..", kFolderToEmpty));
            struct stat identity {};
            if (!parent.Valid() || fstat(parent.Get(), &identity) != 0) return FailWithErrno();
            if (!SameItem(identity, levels_[levels_.size() - 2].identity)) return Fail(kCrtAccessDenied);
            parentFd = parent.Get();
        }
        current_.Reset();
        if (unlinkat(parentFd, levels_.back().name.c_str(), AT_REMOVEDIR) != 0)
            return errno == EEXIST ? Fail(kCrtNotEmpty) : FailWithErrno();  // POSIX allows either
        Report(path_);
        if (levels_.size() > 1) path_.resize(path_.size() - levels_.back().name.size() - 1);
        levels_.pop_back();
        current_ = std::move(parent);
        return true;
    }

    int topParent_;
    std::string path_;  // Windows-form path of the folder on top of the stack, for Report only
    const RemovedItemSink& removed_;
    std::vector<Level> levels_;
    FileDescriptor current_;
};

std::string WithoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && IsWindowsSeparator(path.back())) path.pop_back();
    return path;
}

}  // namespace

bool ItemRef::RemoveTree(const RemovedItemSink& removed) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    if (isTop_) return Fail(kCrtAccessDenied);
    struct stat status {};
    if (!StatNoFollow(int(parent_), name_, &status)) return false;
    std::string path = WithoutTrailingSeparators(windowsPath_);
    if (S_ISLNK(status.st_mode)) {
        if (unlinkat(int(parent_), name_.c_str(), 0) != 0) return FailWithErrno();
        if (removed) removed(path);
        return Succeed();
    }
    if (!S_ISDIR(status.st_mode)) return Fail(kCrtNotDirectory);
    return TreeRemoval(int(parent_), std::move(path), removed).Run(name_, status);
}

}  // namespace vantry::platform
