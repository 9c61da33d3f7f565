/*
 * Tells whether a Windows path leads to a folder, and deletes a folder tree below a given base
 * folder. The deletion opens the base by path, then goes down one component at a time from
 * descriptor to descriptor, refusing links on the way. The last folder is emptied depth first
 * through its descriptor and then removed by name from its parent. Outcomes are returned as enum
 * values chosen from errno, so errno has to be read before another call can change it.
 */
#include "platform/item_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/drive_paths.h"
#include "platform/path_components.h"
#include "platform/posix/posix_files.h"

namespace vantry::platform {

using posix::DirStream;
using posix::FileDescriptor;

namespace {

constexpr int kFolderNoLinks = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Collects the names before the caller deletes anything, so removals cannot disturb a running
// readdir. The stream gets a duplicate because closing it closes its descriptor, and folderFd must
// stay open for the caller. Both share one read position, so a second listing through folderFd
// would begin where this one stopped.
bool ListNames(int folderFd, std::vector<std::string>* names) {
    int listFd = dup(folderFd);
    if (listFd < 0) return false;
    DirStream dir(fdopendir(listFd));
    if (!dir) {
        close(listFd);
        return false;
    }
    while (dirent* entry = readdir(dir.get())) {
        std::string name(entry->d_name);
        if (name != "." && name != "..") names->push_back(std::move(name));
    }
    return true;
}

// Empties an opened folder. Entries are examined without following links,
// and sub-folders are opened with O_NOFOLLOW, so a link that replaces a
// folder meanwhile is never entered.
bool RemoveContents(int folderFd) {
    std::vector<std::string> names;
    if (!ListNames(folderFd, &names)) return false;
    // A failed entry does not stop the loop: the others are still removed and the result is false.
    // An entry that is already gone counts as removed.
    bool complete = true;
    for (const std::string& name : names) {
        struct stat status {};
        if (fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) complete = false;
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            FileDescriptor child(openat(folderFd, name.c_str(), kFolderNoLinks));
            // The order matters: AT_REMOVEDIR takes only an empty folder, so it is tried only
            // after the child has been emptied.
            if (!child.Valid() || !RemoveContents(child.Get()) ||
                unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) != 0)
                complete = false;
        } else if (unlinkat(folderFd, name.c_str(), 0) != 0) {
            complete = false;
        }
    }
    return complete;
}

}  // namespace

// stat follows links, so a link to a folder is kFolder and a dangling one is kFileOrMissing.
// kError is left for failures that do not settle the question, such as a denied search permission.
ItemKind ReadItemKind(std::string_view windowsPath) {
    std::optional<std::string> native = ToNativePath(windowsPath);
    if (!native) return ItemKind::kFileOrMissing;  // like a drive that does not exist
    struct stat status {};
    if (stat(native->c_str(), &status) != 0)
        return (errno == ENOENT || errno == ENOTDIR) ? ItemKind::kFileOrMissing : ItemKind::kError;
    return S_ISDIR(status.st_mode) ? ItemKind::kFolder : ItemKind::kFileOrMissing;
}

// For "a\b\c" this opens a below the base, then b from a, and removes c from b. kFailed does not
// mean untouched: part of the contents may already be gone.
FolderRemoval RemoveFolderTreeBelow(std::string_view baseFolder, std::string_view relativePath) {
    std::vector<std::string> parts;
    for (std::string_view part : SplitPathComponents(relativePath, IsWindowsSeparator)) parts.emplace_back(part);
    // With no components the target would be the base folder itself.
    if (parts.empty()) return FolderRemoval::kRefused;
    // Checked for every component before anything is opened, since ".." would lead out of the
    // base.
    for (const std::string& part : parts)
        if (part == "." || part == "..") return FolderRemoval::kRefused;

    std::optional<std::string> base = ToNativePath(baseFolder);
    if (!base) return FolderRemoval::kRefused;
    // The base folder is the host's own choice and may itself be reached through links.
    FileDescriptor parent(open(base->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.Valid()) return errno == ENOENT ? FolderRemoval::kMissing : FolderRemoval::kFailed;

    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        FileDescriptor next(openat(parent.Get(), parts[i].c_str(), kFolderNoLinks));
        if (!next.Valid()) {
            if (errno == ENOENT) return FolderRemoval::kMissing;
            // O_NOFOLLOW with O_DIRECTORY yields one of these two errors for a link or a file in
            // the middle of the path.
            return (errno == ELOOP || errno == ENOTDIR) ? FolderRemoval::kRefused : FolderRemoval::kFailed;
        }
        parent = std::move(next);
    }

    const char* last = parts.back().c_str();
    struct stat status {};
    if (fstatat(parent.Get(), last, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? FolderRemoval::kMissing : FolderRemoval::kFailed;
    if (!S_ISDIR(status.st_mode)) return FolderRemoval::kRefused;

    FileDescriptor folder(openat(parent.Get(), last, kFolderNoLinks));
    if (!folder.Valid())
        return (errno == ELOOP || errno == ENOTDIR) ? FolderRemoval::kRefused : FolderRemoval::kFailed;
    bool emptied = RemoveContents(folder.Get());
    folder = FileDescriptor();
    if (!emptied || unlinkat(parent.Get(), last, AT_REMOVEDIR) != 0) return FolderRemoval::kFailed;
    return FolderRemoval::kRemoved;
}

}  // namespace vantry::platform
