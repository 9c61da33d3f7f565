// Find-first/find-next over one folder, and the drive-root test it needs.
#include "platform/file_services.h"

#include <cerrno>

#include "platform/drive_paths.h"
#include "platform/path_components.h"
#include "platform/posix/posix_files.h"

namespace vantry::platform {

using namespace posix;

// True for "C:" or "C:\" once a long-path prefix is removed, provided the drive maps to an
// existing folder. stat follows links, so a drive mapped through a link counts too.
bool IsDriveRoot(std::string_view windowsPath) {
    std::string_view path = WithoutLongPathPrefix(windowsPath);
    if (path.size() < 2 || path.size() > 3 || !IsAsciiLetter(path[0]) || path[1] != ':') return false;
    if (path.size() == 3 && !IsWindowsSeparator(path[2])) return false;
    std::optional<std::string> native = ToNativePath(path.substr(0, 2));
    struct stat status {};
    return native && stat(native->c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void FolderListing::Close() {
    if (stream_ != nullptr) closedir(static_cast<DIR*>(stream_));
    stream_ = nullptr;
}

// Any earlier stream is closed first, so after a failed Open the listing is closed and NextName
// fails with kCrtInvalid.
ListingResult FolderListing::Open(const ItemRef& folder) {
    Close();
    if (!folder.Valid()) {
        Fail(kCrtNoEntry);
        return ListingResult::kMissing;
    }
    int parent = int(folder.parent_);
    FileDescriptor listing(openat(parent, folder.name_.c_str(), kFolderForListing));
    if (!listing.Valid()) {
        // Kept because the fstatat below may overwrite errno.
        int openError = errno;
        if (openError == ENOENT) {
            Fail(kCrtNoEntry);
            return ListingResult::kMissing;
        }
        struct stat status {};
        if ((openError == ENOTDIR || openError == ELOOP) &&
            fstatat(parent, folder.name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            Fail(kCrtNotDirectory);
            return ListingResult::kNotDirectory;
        }
        Fail(CrtErrorOf(openError));
        return ListingResult::kError;
    }
    DIR* dir = fdopendir(listing.Get());
    if (dir == nullptr) {
        FailWithErrno();
        return ListingResult::kError;
    }
    // The stream now owns the descriptor and closedir will close it. Released only after fdopendir
    // succeeds, since on failure the descriptor is still ours to close.
    listing.Release();
    stream_ = dir;
    // A Windows drive root has no "." or ".." entries, but the folder it maps to can return them.
    skipDots_ = IsDriveRoot(folder.WindowsPath());
    Succeed();
    return ListingResult::kOk;
}

bool FolderListing::NextName(std::string* name) {
    if (stream_ == nullptr) return Fail(kCrtInvalid);
    DIR* dir = static_cast<DIR*>(stream_);
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call. The end is reported as kCrtNoEntry.
        errno = 0;
        dirent* found = readdir(dir);
        if (found == nullptr) return errno == 0 ? Fail(kCrtNoEntry) : FailWithErrno();
        *name = found->d_name;
        if (skipDots_ && IsDots(*name)) continue;
        return Succeed();
    }
}

// Needs entry->name filled in, and looks it up in the open stream's folder. On failure the info is
// reset, so an entry reused across calls keeps nothing from the previous item.
bool FolderListing::StatusOf(FolderEntry* entry) {
    if (stream_ == nullptr) return Fail(kCrtInvalid);
    DIR* dir = static_cast<DIR*>(stream_);
    struct stat status {};
    uint64_t birth = 0;
    entry->hasInfo = StatNoFollow(dirfd(dir), entry->name, &status, &birth);
    entry->info = entry->hasInfo ? ItemInfoOf(status, birth, dirfd(dir), entry->name.c_str()) : ItemInfo();
    entry->attributes = entry->info.attributes;
    return entry->hasInfo;
}

bool FolderListing::Next(FolderEntry* entry) {
    if (!NextName(&entry->name)) return false;
    StatusOf(entry);  // an entry gone before its status was read is still listed, without it
    return Succeed();
}

}  // namespace vantry::platform
