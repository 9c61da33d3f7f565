#include "platform/file_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#if defined(__linux__) && defined(SYS_openat2) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define VANTRY_HAVE_OPENAT2 1
#endif

#include "platform/drive_paths.h"
#include "platform/path_components.h"
#include "platform/file_walk_testing.h"
#include "platform/posix/posix_files.h"

namespace vantry::platform {

using namespace posix;

namespace {

#ifdef O_PATH
// Folders on the way are only searched, so they need no read permission.
constexpr int kSearchOnly = O_PATH;
#else
constexpr int kSearchOnly = O_RDONLY;
#endif
constexpr int kFolderOnWay = kSearchOnly | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Paths go to the system in 512-unit UTF-16 buffers, terminator included.
constexpr size_t kMaxUtf16Units = 510;

std::atomic<bool> gForceComponentWalk{false};

struct FreeDeleter {
    void operator()(char* text) const { std::free(text); }
};

std::vector<std::string> Split(std::string_view text, bool (*isSeparator)(char)) {
    std::vector<std::string> parts;
    for (std::string_view part : SplitPathComponents(text, isSeparator)) parts.emplace_back(part);
    return parts;
}

// The components after the drive designator, as written (dots kept).
std::vector<std::string> WindowsComponents(std::string_view path) {
    path = WithoutLongPathPrefix(path);
    if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':') path.remove_prefix(2);
    return Split(path, IsWindowsSeparator);
}

// UTF-16 units a UTF-8 text converts to; a malformed byte counts as one.
size_t Utf16Units(std::string_view text) {
    size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;
        units += (c >= 0xF0) ? 2 : 1;
    }
    return units;
}

// A failed open of a folder on the way: a link there is refused, a file or
// nothing there means the path is missing.
WalkResult ClassifyFailedStep(int folderFd, const std::string& name, int openError) {
    if (openError == ELOOP || openError == ENOTDIR) {
        struct stat status {};
        if (fstatat(folderFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
            Fail(kCrtAccessDenied);
            return WalkResult::kLinkInPath;
        }
        Fail(kCrtNoEntry);
        return WalkResult::kMissing;
    }
    Fail(CrtErrorOf(openError));
    return openError == ENOENT ? WalkResult::kMissing : WalkResult::kError;
}

WalkResult WalkComponentByComponent(FileDescriptor top, const std::vector<std::string>& folders,
                                    FileDescriptor* parent) {
    FileDescriptor current = std::move(top);
    for (const std::string& folder : folders) {
        FileDescriptor next(openat(current.Get(), folder.c_str(), kFolderOnWay));
        if (!next.Valid()) return ClassifyFailedStep(current.Get(), folder, errno);
        current = std::move(next);
    }
    *parent = std::move(current);
    return WalkResult::kOk;
}

#ifdef VANTRY_HAVE_OPENAT2
std::atomic<bool> gOpenat2Missing{false};

// One call for the whole way. Returns false when the kernel (or a sandbox)
// does not offer it, so the caller falls back.
bool WalkInOneCall(int topFd, const std::vector<std::string>& folders, WalkResult* result,
                   FileDescriptor* parent) {
    if (gOpenat2Missing.load(std::memory_order_relaxed)) return false;
    std::string way;
    for (const std::string& folder : folders) {
        if (!way.empty()) way += '/';
        way += folder;
    }
    open_how how{};
    how.flags = uint64_t(kFolderOnWay & ~O_NOFOLLOW);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, topFd, way.c_str(), &how, sizeof how);
    if (fd >= 0) {
        *parent = FileDescriptor(int(fd));
        *result = WalkResult::kOk;
        return true;
    }
    switch (errno) {
        case ENOSYS:
            gOpenat2Missing.store(true, std::memory_order_relaxed);
            return false;
        case EPERM:   // refused by a sandbox
        case E2BIG:   // an older structure
        case EINVAL:  // unknown resolve flags
        case EAGAIN:  // a concurrent rename; the component walk has no such limit
            return false;
        case ELOOP:
            Fail(kCrtAccessDenied);
            *result = WalkResult::kLinkInPath;
            return true;
        case EXDEV:
            Fail(kCrtAccessDenied);
            *result = WalkResult::kNotBeneath;
            return true;
        case ENOENT:
        case ENOTDIR:
            Fail(kCrtNoEntry);
            *result = WalkResult::kMissing;
            return true;
        default:
            Fail(CrtErrorOf(errno));
            *result = WalkResult::kError;
            return true;
    }
}
#endif

WalkResult WalkFolders(FileDescriptor top, const std::vector<std::string>& folders, FileDescriptor* parent) {
    if (folders.empty()) {
        *parent = std::move(top);
        return WalkResult::kOk;
    }
#ifdef VANTRY_HAVE_OPENAT2
    if (!gForceComponentWalk.load(std::memory_order_relaxed)) {
        WalkResult result = WalkResult::kError;
        if (WalkInOneCall(top.Get(), folders, &result, parent)) return result;
    }
#endif
    return WalkComponentByComponent(std::move(top), folders, parent);
}

WalkResult MissingOrError(int posixError) {
    Fail(CrtErrorOf(posixError));
    return (posixError == ENOENT || posixError == ENOTDIR || posixError == ELOOP) ? WalkResult::kMissing
                                                                                : WalkResult::kError;
}

// The parts below the top, or none when the path is not the top or below it.
// A "." or ".." part is refused as written, before any mapping could fold it.
std::optional<std::vector<std::string>> PartsBelowTop(std::string_view top, std::string_view path,
                                                      const std::string& nativeTop,
                                                      const std::string& nativePath) {
    std::vector<std::string> windowsTop = WindowsComponents(top);
    std::vector<std::string> windowsPath = WindowsComponents(path);
    if (windowsPath.size() < windowsTop.size()) return std::nullopt;
    for (size_t i = 0; i < windowsPath.size(); ++i) {
        if (i < windowsTop.size() ? windowsPath[i] != windowsTop[i] : IsDots(windowsPath[i]))
            return std::nullopt;
    }
    std::vector<std::string> topParts = Split(nativeTop, IsPosixSeparator);
    std::vector<std::string> pathParts = Split(nativePath, IsPosixSeparator);
    if (pathParts.size() < topParts.size()) return std::nullopt;
    for (size_t i = 0; i < topParts.size(); ++i)
        if (pathParts[i] != topParts[i]) return std::nullopt;
    std::vector<std::string> below(pathParts.begin() + long(topParts.size()), pathParts.end());
    for (const std::string& part : below)
        if (IsDots(part)) return std::nullopt;
    return below;
}

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool HasNonAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c >= 0x80) return true;
    return false;
}

std::string WithAsciiCaseFlipped(std::string_view text) {
    std::string flipped(text);
    for (char& c : flipped) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        else if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    return flipped;
}

// The stored spelling of `name` in a folder that may ignore case: an entry
// spelled exactly so wins; else the first entry that names the same item and
// matches without case (any spelling when non-ASCII letters are involved,
// whose folding only the file system knows).
std::string ScanForStoredName(int folderFd, const std::string& name, const struct stat& item) {
    FileDescriptor listing(openat(folderFd, ".", kFolderForListing));
    if (!listing.Valid()) return name;
    DirStream dir(fdopendir(listing.Get()));
    if (!dir) return name;
    listing.Release();
    std::optional<std::string> candidate;
    while (dirent* entry = readdir(dir.get())) {
        std::string_view entryName(entry->d_name);
        if (entryName == name) return name;
        if (candidate) continue;
        if (!EqualIgnoringAsciiCase(entryName, name) && !HasNonAscii(entryName) && !HasNonAscii(name)) continue;
        struct stat status {};
        if (fstatat(dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && SameItem(status, item))
            candidate = std::string(entryName);
    }
    return candidate.value_or(name);
}

uint64_t BytesOf(uint64_t blocks, uint64_t blockSize) {
    if (blockSize != 0 && blocks > std::numeric_limits<uint64_t>::max() / blockSize)
        return std::numeric_limits<uint64_t>::max();
    return blocks * blockSize;
}

}  // namespace

void ForceComponentWalkForTesting(bool force) { gForceComponentWalk.store(force); }

namespace {

// The checks every walk makes on the texts before it touches the system:
// the parts below the top, or the result of a walk that cannot start.
WalkResult PlanWalk(std::string_view top, std::string_view path, std::string* nativeTop,
                    std::vector<std::string>* below) {
    if (top.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos ||
        Utf16Units(path) > kMaxUtf16Units) {
        Fail(kCrtNoEntry);
        return WalkResult::kMissing;
    }
    std::optional<std::string> native = ToNativePath(top);
    std::optional<std::string> nativePath = ToNativePath(path);
    if (!native || !nativePath) {
        Fail(kCrtNoEntry);
        return WalkResult::kMissing;
    }
    std::optional<std::vector<std::string>> parts = PartsBelowTop(top, path, *native, *nativePath);
    if (!parts) {
        Fail(kCrtAccessDenied);
        return WalkResult::kNotBeneath;
    }
    *nativeTop = std::move(*native);
    *below = std::move(*parts);
    return WalkResult::kOk;
}

// The folder holding a real top path, and the top's name in it.
FileDescriptor OpenParentOfTop(const std::string& realTop, std::string* name) {
    size_t slash = realTop.rfind('/');
    std::string parentPath = slash == 0 ? std::string("/") : realTop.substr(0, slash);
    *name = realTop == "/" ? std::string(".") : realTop.substr(slash + 1);
    return FileDescriptor(open(parentPath.c_str(), kSearchOnly | O_DIRECTORY | O_CLOEXEC));
}

FileDescriptor Duplicate(intptr_t fd) {
    return FileDescriptor(fd < 0 ? -1 : fcntl(int(fd), F_DUPFD_CLOEXEC, 0));
}

}  // namespace

WalkResult OpenBeneath(std::string_view top, std::string_view path, ItemRef* item) {
    // The texts are checked first: a path outside the top is refused whatever the top is.
    std::string nativeTop;
    std::vector<std::string> below;
    WalkResult planned = PlanWalk(top, path, &nativeTop, &below);
    if (planned == WalkResult::kOk) {
        std::shared_ptr<const ShareTop> opened = ShareTop::Open(top);
        if (opened) return OpenBeneath(*opened, path, item);
        planned = MissingOrError(errno);
    }
    *item = ItemRef();
    CountWalk();
    return planned;
}

std::shared_ptr<const ShareTop> ShareTop::Open(std::string_view top) {
    std::optional<std::string> native = top.find('\0') == std::string_view::npos ? ToNativePath(top) : std::nullopt;
    if (!native) {
        errno = ENOENT;
        return nullptr;
    }
    // The top is the host's choice: its links are followed, once, here.
    std::unique_ptr<char, FreeDeleter> resolved(realpath(native->c_str(), nullptr));
    if (!resolved) {
        const int error = errno;
        native.reset();
        errno = error;  // for the walk that reports it
        return nullptr;
    }
    std::shared_ptr<ShareTop> opened(new ShareTop());
    opened->path_ = std::string(top);
    FileDescriptor parent = OpenParentOfTop(resolved.get(), &opened->name_);
    opened->parentError_ = parent.Valid() ? 0 : errno;
    FileDescriptor folder(open(resolved.get(), kSearchOnly | O_DIRECTORY | O_CLOEXEC));
    opened->folderError_ = folder.Valid() ? 0 : errno;
    opened->parent_ = parent.Release();
    opened->folder_ = folder.Release();
    return opened;
}

ShareTop::~ShareTop() {
    FileDescriptor(int(parent_)).Reset();
    FileDescriptor(int(folder_)).Reset();
}

bool ShareTop::StillCurrent() const {
    std::optional<std::string> native = ToNativePath(path_);
    struct stat now {}, kept {};
    if (!native || stat(native->c_str(), &now) != 0) return false;
    const bool held = folder_ >= 0 ? fstat(int(folder_), &kept) == 0
                                   : parent_ >= 0 && fstatat(int(parent_), name_.c_str(), &kept, 0) == 0;
    return held && SameItem(now, kept);
}

WalkResult OpenBeneath(const ShareTop& top, std::string_view path, ItemRef* item) {
    *item = ItemRef();
    CountWalk();
    std::string nativeTop;
    std::vector<std::string> below;
    if (WalkResult planned = PlanWalk(top.path_, path, &nativeTop, &below); planned != WalkResult::kOk)
        return planned;

    FileDescriptor parent;
    std::string name;
    const bool atTop = below.empty();
    if (atTop) {
        parent = Duplicate(top.parent_);
        if (!parent.Valid()) return MissingOrError(top.parent_ < 0 ? top.parentError_ : errno);
        name = top.name_;
    } else {
        FileDescriptor topFolder = Duplicate(top.folder_);
        if (!topFolder.Valid()) return MissingOrError(top.folder_ < 0 ? top.folderError_ : errno);
        name = below.back();
        below.pop_back();
        WalkResult walked = WalkFolders(std::move(topFolder), below, &parent);
        if (walked != WalkResult::kOk) return walked;
    }
    item->parent_ = parent.Release();
    item->name_ = std::move(name);
    item->windowsPath_ = std::string(path);
    item->isTop_ = atTop;
    if (atTop) {
        std::vector<std::string> topParts = WindowsComponents(top.path_);
        item->topName_ = topParts.empty() ? std::string() : topParts.back();
    }
    Succeed();
    return WalkResult::kOk;
}

void ItemRef::Close() {
    if (parent_ != kInvalid) close(int(parent_));
    parent_ = kInvalid;
}

bool ItemRef::Exists() const {
    if (!Valid()) return Fail(kCrtNoEntry);
    struct stat status {};
    return StatNoFollow(int(parent_), name_, &status);
}

bool ItemRef::GetInfo(ItemInfo* info) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    struct stat status {};
    if (!StatNoFollow(int(parent_), name_, &status)) return false;
    *info = ItemInfoOf(status, int(parent_), name_.c_str());
    return Succeed();
}

std::optional<std::string> ItemRef::StoredName() const {
    if (!Valid()) {
        Fail(kCrtNoEntry);
        return std::nullopt;
    }
    struct stat item {};
    if (!StatNoFollow(int(parent_), name_, &item)) return std::nullopt;
    if (isTop_) return topName_;
    bool pureAscii = !HasNonAscii(name_);
    std::string flipped = WithAsciiCaseFlipped(name_);
    if (pureAscii && flipped == name_) return name_;  // no letter whose case could differ
    if (pureAscii) {
        // A folder that finds the other spelling as the same item ignores case.
        struct stat other {};
        if (fstatat(int(parent_), flipped.c_str(), &other, AT_SYMLINK_NOFOLLOW) != 0 || !SameItem(other, item))
            return name_;
    }
    return ScanForStoredName(int(parent_), name_, item);
}

bool ItemRef::ChangeWritePermission(uint32_t mode) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    struct stat status {};
    if (!StatNoFollow(int(parent_), name_, &status)) return false;
    if (S_ISLNK(status.st_mode)) return Fail(kCrtInvalid);
    mode_t permissions = status.st_mode & 07777;
    if (mode & 0x80) permissions |= S_IWUSR;
    else permissions &= mode_t(~(S_IWUSR | S_IWGRP | S_IWOTH));
    // AT_SYMLINK_NOFOLLOW: should a link replace the item meanwhile, the
    // change fails instead of reaching the link's target.
    if (fchmodat(int(parent_), name_.c_str(), permissions, AT_SYMLINK_NOFOLLOW) != 0) return FailWithErrno();
    return Succeed();
}

namespace {

// Access and write times of an item within its folder; folders and links are
// refused as the Windows open for attribute writing refuses them.
bool SetItemTimes(int parent, const std::string& name, const timespec (&times)[2]) {
    struct stat status {};
    if (!StatNoFollow(parent, name, &status)) return false;
    if (S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode)) return Fail(kCrtAccessDenied);
    if (utimensat(parent, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return FailWithErrno();
    return Succeed();
}

timespec TimeOrOmit(const std::optional<ItemRef::TimeToSet>& time) {
    timespec value{};
    if (!time) {
        value.tv_nsec = UTIME_OMIT;
    } else {
        value.tv_sec = time_t(time->seconds);
        value.tv_nsec = long(time->nanoseconds);
    }
    return value;
}

}  // namespace

bool ItemRef::SetTimesToNow(bool lastAccess, bool lastWrite) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    timespec times[2] = {};
    times[0].tv_nsec = lastAccess ? UTIME_NOW : UTIME_OMIT;
    times[1].tv_nsec = lastWrite ? UTIME_NOW : UTIME_OMIT;
    return SetItemTimes(int(parent_), name_, times);
}

bool ItemRef::SetTimes(const std::optional<TimeToSet>& lastAccess, const std::optional<TimeToSet>& lastWrite) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    for (const auto* time : {&lastAccess, &lastWrite})
        if (*time && (*time)->nanoseconds > 999999999u) return Fail(kCrtInvalid);
    const timespec times[2] = {TimeOrOmit(lastAccess), TimeOrOmit(lastWrite)};
    return SetItemTimes(int(parent_), name_, times);
}

bool ItemRef::SetSize(uint64_t size) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    if (size > uint64_t(std::numeric_limits<off_t>::max())) return Fail(kCrtFileTooBig);
    struct stat status {};
    if (!StatNoFollow(int(parent_), name_, &status)) return false;
    if (!S_ISREG(status.st_mode) || WithoutWriteBits(status))
        return Fail(kCrtAccessDenied);
    FileDescriptor file(openat(int(parent_), name_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.Valid()) return FailWithErrno();
    // The item may have been replaced between the status and the open.
    if (fstat(file.Get(), &status) != 0) return FailWithErrno();
    if (!S_ISREG(status.st_mode)) return Fail(kCrtAccessDenied);
    if (ftruncate(file.Get(), off_t(size)) != 0) return FailWithErrno();
    return Succeed();
}

bool ItemRef::GetFreeSpace(FreeSpace* space) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    struct stat status {};
    if (!StatNoFollow(int(parent_), name_, &status)) return false;
    if (!S_ISDIR(status.st_mode)) return Fail(kCrtNotDirectory);
    FileDescriptor folder(openat(int(parent_), name_.c_str(), kFolderOnWay));
    if (!folder.Valid()) return FailWithErrno();
    struct statvfs volume {};
    if (fstatvfs(folder.Get(), &volume) != 0) return FailWithErrno();
    space->freeBytesForCaller = BytesOf(volume.f_bavail, volume.f_frsize);
    space->totalBytes = BytesOf(volume.f_blocks, volume.f_frsize);
    space->totalFreeBytes = BytesOf(volume.f_bfree, volume.f_frsize);
    return Succeed();
}

}  // namespace vantry::platform
