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

std::atomic<bool> gForceComponentWalk{false};

struct FreeDeleter {
    void operator()(char* text) const { std::free(text); }
};

char UpperLetter(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// The components after the drive designator, as written (dots kept); views into path.
std::vector<std::string_view> WindowsComponents(std::string_view path) {
    path = WithoutLongPathPrefix(path);
    if (path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':') path.remove_prefix(2);
    return SplitPathComponents(path, IsWindowsSeparator);
}

WalkResult MissingOrError(int posixError) {
    Fail(CrtErrorOf(posixError));
    return (posixError == ENOENT || posixError == ENOTDIR || posixError == ELOOP) ? WalkResult::kMissing
                                                                                : WalkResult::kError;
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

// folders is not empty; topFd stays open and the caller's.
WalkResult WalkComponentByComponent(int topFd, const std::vector<std::string_view>& folders,
                                    FileDescriptor* parent) {
    FileDescriptor current;
    std::string name;
    for (std::string_view folder : folders) {
        const int from = current.Valid() ? current.Get() : topFd;
        name.assign(folder);
        FileDescriptor next(openat(from, name.c_str(), kFolderOnWay));
        if (!next.Valid()) return ClassifyFailedStep(from, name, errno);
        current = std::move(next);
    }
    *parent = std::move(current);
    return WalkResult::kOk;
}

#ifdef VANTRY_HAVE_OPENAT2
std::atomic<bool> gOpenat2Missing{false};

// One call for the whole way. Returns false when the kernel (or a sandbox)
// does not offer it, so the caller falls back.
bool WalkInOneCall(int topFd, const std::vector<std::string_view>& folders, WalkResult* result,
                   FileDescriptor* parent) {
    if (gOpenat2Missing.load(std::memory_order_relaxed)) return false;
    std::string way;
    size_t length = 0;
    for (std::string_view folder : folders) length += folder.size() + 1;
    way.reserve(length);
    for (std::string_view folder : folders) {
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

// The last of folders (not empty) below topFd, each opened without following a link.
WalkResult WalkFolders(int topFd, const std::vector<std::string_view>& folders, FileDescriptor* parent) {
#ifdef VANTRY_HAVE_OPENAT2
    if (!gForceComponentWalk.load(std::memory_order_relaxed)) {
        WalkResult result = WalkResult::kError;
        if (WalkInOneCall(topFd, folders, &result, parent)) return result;
    }
#endif
    return WalkComponentByComponent(topFd, folders, parent);
}

// The parts below the top, or none when the path is not the top or below it.
// A "." or ".." part is refused as written, before any mapping could fold it.
// Views into nativePath.
std::optional<std::vector<std::string_view>> PartsBelowTop(std::string_view top, std::string_view path,
                                                           std::string_view nativeTop,
                                                           std::string_view nativePath) {
    std::vector<std::string_view> windowsTop = WindowsComponents(top);
    std::vector<std::string_view> windowsPath = WindowsComponents(path);
    if (windowsPath.size() < windowsTop.size()) return std::nullopt;
    for (size_t i = 0; i < windowsPath.size(); ++i) {
        if (i < windowsTop.size() ? windowsPath[i] != windowsTop[i] : IsDots(windowsPath[i]))
            return std::nullopt;
    }
    std::vector<std::string_view> topParts = SplitPathComponents(nativeTop, IsPosixSeparator);
    std::vector<std::string_view> pathParts = SplitPathComponents(nativePath, IsPosixSeparator);
    if (pathParts.size() < topParts.size()) return std::nullopt;
    for (size_t i = 0; i < topParts.size(); ++i)
        if (pathParts[i] != topParts[i]) return std::nullopt;
    std::vector<std::string_view> below(pathParts.begin() + long(topParts.size()), pathParts.end());
    for (std::string_view part : below)
        if (IsDots(part)) return std::nullopt;
    return below;
}

// The parts below a kept top, from the top's own parsed parts. On the top's
// drive the mapping puts one folder in front of both paths, so the parts
// below the top are the path's components after the top's, none of them
// dots. Views into path; none when the path is on another drive (which may
// map anywhere: the full plan decides).
std::optional<WalkResult> PlanFromTopParts(char topDrive, const std::vector<std::string_view>& topParts,
                                           std::string_view path, std::vector<std::string_view>* below) {
    std::string_view rest = WithoutLongPathPrefix(path);
    if (rest.size() < 2 || rest[1] != ':' || UpperLetter(rest[0]) != topDrive) return std::nullopt;
    rest.remove_prefix(2);
    below->clear();
    size_t matched = 0;
    size_t start = 0;
    for (size_t i = 0; i <= rest.size(); ++i) {
        if (i < rest.size() && !IsWindowsSeparator(rest[i])) continue;
        if (i > start) {
            std::string_view part = rest.substr(start, i - start);
            if (matched < topParts.size() ? part != topParts[matched] : IsDots(part)) {
                Fail(kCrtAccessDenied);
                return WalkResult::kNotBeneath;
            }
            if (matched < topParts.size()) ++matched;
            else below->push_back(part);
        }
        start = i + 1;
    }
    if (matched < topParts.size()) {
        Fail(kCrtAccessDenied);
        return WalkResult::kNotBeneath;
    }
    return WalkResult::kOk;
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

uint32_t TimeResolutionNanoseconds() { return 1; }

namespace {

// The parts below the top a walk takes; they point into the caller's path
// or into nativePath, so a plan stays where it was made.
struct WalkPlan {
    WalkPlan() = default;
    WalkPlan(const WalkPlan&) = delete;
    WalkPlan& operator=(const WalkPlan&) = delete;

    std::string nativePath;
    std::vector<std::string_view> below;
};

// The checks every walk makes on the texts before it touches the system.
WalkResult CheckPathText(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        Fail(kCrtNoEntry);
        return WalkResult::kMissing;
    }
    if (!FitsSystemPathLimit(path)) {
        Fail(kCrtNameTooLong);
        return WalkResult::kMissing;
    }
    return WalkResult::kOk;
}

// The full plan, through the drive mapping of both texts: the parts below
// the top, or the result of a walk that cannot start.
WalkResult PlanWalk(std::string_view top, std::string_view path, WalkPlan* plan) {
    if (top.find('\0') != std::string_view::npos) {
        Fail(kCrtNoEntry);
        return WalkResult::kMissing;
    }
    if (WalkResult checked = CheckPathText(path); checked != WalkResult::kOk) return checked;
    std::optional<std::string> native = ToNativePath(top);
    std::optional<std::string> nativePath = ToNativePath(path);
    if (!native || !nativePath) {
        Fail(kCrtNoEntry);
        return WalkResult::kMissing;
    }
    plan->nativePath = std::move(*nativePath);
    std::optional<std::vector<std::string_view>> parts = PartsBelowTop(top, path, *native, plan->nativePath);
    if (!parts) {
        Fail(kCrtAccessDenied);
        return WalkResult::kNotBeneath;
    }
    plan->below = std::move(*parts);
    return WalkResult::kOk;
}

// The folder holding a real top path, and the top's name in it.
FileDescriptor OpenParentOfTop(const std::string& realTop, std::string* name) {
    size_t slash = realTop.rfind('/');
    std::string parentPath = slash == 0 ? std::string("/") : realTop.substr(0, slash);
    *name = realTop == "/" ? std::string(".") : realTop.substr(slash + 1);
    return FileDescriptor(open(parentPath.c_str(), kSearchOnly | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

WalkResult OpenBeneath(std::string_view top, std::string_view path, ItemRef* item) {
    // The texts are checked first: a path outside the top is refused whatever the top is.
    WalkPlan plan;
    WalkResult planned = PlanWalk(top, path, &plan);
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
    const std::string_view path = WithoutLongPathPrefix(opened->path_);
    opened->driveLetter_ = UpperLetter(path[0]);
    opened->parts_ = WindowsComponents(opened->path_);
    if (!opened->parts_.empty()) opened->lastName_ = std::string(opened->parts_.back());
    if (const char* setting = DriveSettingText()) opened->driveSetting_ = std::string(setting);
    opened->nativePath_ = std::move(*native);
    FileDescriptor parent = OpenParentOfTop(resolved.get(), &opened->name_);
    opened->parentError_ = parent.Valid() ? 0 : errno;
    FileDescriptor folder(open(resolved.get(), kSearchOnly | O_DIRECTORY | O_CLOEXEC));
    opened->folderError_ = folder.Valid() ? 0 : errno;
    struct stat status {};
    opened->identified_ = folder.Valid() ? fstat(folder.Get(), &status) == 0
                                         : parent.Valid() && fstatat(parent.Get(), opened->name_.c_str(), &status, 0) == 0;
    opened->device_ = uint64_t(status.st_dev);
    opened->inode_ = uint64_t(status.st_ino);
    opened->parent_ = parent.Release();
    opened->folder_ = folder.Release();
    return opened;
}

ShareTop::~ShareTop() {
    FileDescriptor(int(parent_)).Reset();
    FileDescriptor(int(folder_)).Reset();
}

bool ShareTop::StillCurrent() const {
    // The path is mapped again only when the mapping's setting has changed.
    const char* setting = DriveSettingText();
    const bool sameMapping = setting != nullptr ? driveSetting_ && *driveSetting_ == setting : !driveSetting_;
    std::optional<std::string> remapped;
    if (!sameMapping && !(remapped = ToNativePath(path_))) return false;
    const std::string& native = sameMapping ? nativePath_ : *remapped;
    // What the kept descriptors hold cannot change; what the path leads to can.
    struct stat now {};
    return identified_ && stat(native.c_str(), &now) == 0 && uint64_t(now.st_dev) == device_ &&
           uint64_t(now.st_ino) == inode_;
}

WalkResult OpenBeneath(const ShareTop& top, std::string_view path, ItemRef* item) {
    *item = ItemRef();
    CountWalk();
    if (WalkResult checked = CheckPathText(path); checked != WalkResult::kOk) return checked;
    WalkPlan plan;
    std::optional<WalkResult> planned = PlanFromTopParts(top.driveLetter_, top.parts_, path, &plan.below);
    if (!planned) planned = PlanWalk(top.path_, path, &plan);
    if (*planned != WalkResult::kOk) return *planned;

    std::vector<std::string_view>& below = plan.below;
    std::string name;
    const bool atTop = below.empty();
    intptr_t held = ItemRef::kInvalid;
    if (atTop) {
        if (top.parent_ < 0) return MissingOrError(top.parentError_);
        held = top.parent_;
        name = top.name_;
    } else {
        if (top.folder_ < 0) return MissingOrError(top.folderError_);
        name = std::string(below.back());
        below.pop_back();
        held = top.folder_;
    }
    if (below.empty()) {
        // The item's folder is a descriptor of the kept top: borrowed, the top held with it.
        item->borrowedFrom_ = top.shared_from_this();
        item->parent_ = held;
    } else {
        FileDescriptor parent;
        if (WalkResult walked = WalkFolders(int(held), below, &parent); walked != WalkResult::kOk) return walked;
        item->parent_ = parent.Release();
    }
    item->name_ = std::move(name);
    item->windowsPath_ = std::string(path);
    item->isTop_ = atTop;
    if (atTop) item->topName_ = top.lastName_;
    Succeed();
    return WalkResult::kOk;
}

void ItemRef::Close() {
    if (parent_ != kInvalid && !borrowedFrom_) close(int(parent_));
    parent_ = kInvalid;
    borrowedFrom_.reset();
}

bool ItemRef::Exists() const {
    if (!Valid()) return Fail(kCrtNoEntry);
    struct stat status {};
    return StatNoFollow(int(parent_), name_, &status);
}

bool ItemRef::GetInfo(ItemInfo* info) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    struct stat status {};
    uint64_t birth = 0;
    if (!StatNoFollow(int(parent_), name_, &status, &birth)) return false;
    *info = ItemInfoOf(status, birth, int(parent_), name_.c_str());
    return Succeed();
}

bool ItemRef::GetIdentity(ItemIdentity* identity) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    struct stat status {};
    uint64_t birth = 0;
    if (!StatNoFollow(int(parent_), name_, &status, &birth)) return false;
    *identity = IdentityOf(status, birth);
    return Succeed();
}

std::optional<std::string> ItemRef::StoredName(ItemInfo* info) const {
    if (!Valid()) {
        Fail(kCrtNoEntry);
        return std::nullopt;
    }
    struct stat item {};
    uint64_t birth = 0;
    if (!StatNoFollow(int(parent_), name_, &item, &birth)) return std::nullopt;
    if (info != nullptr) *info = ItemInfoOf(item, birth, int(parent_), name_.c_str());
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

// Access and write times of an item within its folder: a file, a folder, or
// a link as itself. FIFOs and devices are refused as the Windows back end,
// which never opens them, refuses them.
bool SetItemTimes(int parent, const std::string& name, const timespec (&times)[2]) {
    struct stat status {};
    if (!StatNoFollow(parent, name, &status)) return false;
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode) && !S_ISLNK(status.st_mode))
        return Fail(kCrtAccessDenied);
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

namespace {

// A folder answers for itself (it may be a mount point); anything else for
// the folder holding it, without opening it. The descriptor is *own when one
// was opened, else parent.
bool VolumeDescriptor(int parent, const std::string& name, FileDescriptor* own, int* fd) {
    struct stat status {};
    if (!StatNoFollow(parent, name, &status)) return false;
    *fd = parent;
    if (!S_ISDIR(status.st_mode)) return Succeed();
    *own = FileDescriptor(openat(parent, name.c_str(), kFolderOnWay));
    if (!own->Valid()) return FailWithErrno();
    *fd = own->Get();
    return Succeed();
}

uint32_t Clamped32(long value, uint32_t fallback) {
    if (value < 0) return fallback;  // no limit, or the system does not say
    return uint64_t(value) > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                  : uint32_t(value);
}

}  // namespace

bool ItemRef::GetFreeSpace(FreeSpace* space) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    FileDescriptor own;
    int fd = -1;
    if (!VolumeDescriptor(int(parent_), name_, &own, &fd)) return false;
    struct statvfs volume {};
    if (fstatvfs(fd, &volume) != 0) return FailWithErrno();
    space->freeBytesForCaller = BytesOf(volume.f_bavail, volume.f_frsize);
    space->totalBytes = BytesOf(volume.f_blocks, volume.f_frsize);
    space->totalFreeBytes = BytesOf(volume.f_bfree, volume.f_frsize);
    space->totalFiles = uint64_t(volume.f_files);
    space->freeFiles = uint64_t(volume.f_ffree);
    space->freeFilesForCaller = uint64_t(volume.f_favail);
    return Succeed();
}

bool ItemRef::GetNameLimits(NameLimits* limits) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    FileDescriptor own;
    int fd = -1;
    if (!VolumeDescriptor(int(parent_), name_, &own, &fd)) return false;
    // A file system that sets no limit allows what fits the field.
    errno = 0;
    limits->linkMax = Clamped32(fpathconf(fd, _PC_LINK_MAX), std::numeric_limits<uint32_t>::max());
    limits->nameMax = Clamped32(fpathconf(fd, _PC_NAME_MAX), std::numeric_limits<uint32_t>::max());
    // Names of a POSIX file system differ in letter case; a casefold folder
    // is the exception this layer finds per name (StoredName).
    limits->ignoresCase = false;
    return Succeed();
}

bool ItemRef::GetAccess(ItemAccess* access) const {
    if (!Valid()) return Fail(kCrtNoEntry);
    struct stat status {};
    if (!StatNoFollow(int(parent_), name_, &status)) return false;
    *access = ItemAccess();
    // A link has no permissions of its own: it can be read (its target text) and that is all.
    if (S_ISLNK(status.st_mode)) {
        access->read = true;
    } else {
        auto allowed = [&](int mode) {
            return faccessat(int(parent_), name_.c_str(), mode, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
        };
        access->read = allowed(R_OK);
        // The opens for writing refuse a file without write bits whoever
        // asks, as Windows does; a folder's entries follow the system's check.
        access->write = (S_ISDIR(status.st_mode) || !WithoutWriteBits(status)) && allowed(W_OK);
        access->search = S_ISDIR(status.st_mode) && allowed(X_OK);
    }
    access->changeFolder = faccessat(int(parent_), ".", W_OK | X_OK, AT_EACCESS) == 0;
    return Succeed();
}

bool OpenItemsPinTheirNames() { return false; }

}  // namespace vantry::platform
