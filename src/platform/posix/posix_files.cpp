/*
 * Translates what POSIX calls report into the Windows terms the platform layer speaks: errno
 * values become C run-time errors, and a struct stat becomes attribute flags, an identity or a
 * whole ItemInfo. StatNoFollow supplies the status and birth time that ItemInfoOf then combines
 * through the smaller mapping functions. The status, folderFd and name handed to the mapping must
 * belong to the same item, because a link is looked up a second time by name.
 */
#include "platform/posix/posix_files.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <limits>

#include "platform/file_services.h"

namespace vantry::platform {

namespace posix {

int CrtErrorOf(int posixError) {
    switch (posixError) {
        case 0: return kCrtNoError;
        case EPERM: return kCrtNotPermitted;
        case ENOENT: return kCrtNoEntry;
        case EIO: return kCrtIo;
        case EBADF: return kCrtBadDescriptor;
        case ENOMEM: return kCrtNoMemory;
        case EACCES: return kCrtAccessDenied;
        case ELOOP: return kCrtAccessDenied;  // a link where this layer refuses one
        case EBUSY: return kCrtBusy;
        case EEXIST: return kCrtExists;
        case EXDEV: return kCrtCrossDevice;
        case ENOTDIR: return kCrtNotDirectory;
        case EISDIR: return kCrtIsDirectory;
        case EINVAL: return kCrtInvalid;
        case EOPNOTSUPP: return kCrtInvalid;
        case EMFILE:
        case ENFILE: return kCrtTooManyOpenFiles;
        case EFBIG: return kCrtFileTooBig;
        case ENOSPC: return kCrtNoSpace;
        case EDQUOT: return kCrtQuota;
        case EROFS: return kCrtReadOnlyVolume;
        case EMLINK: return kCrtTooManyLinks;
        case ENAMETOOLONG: return kCrtNameTooLong;
        case ENOTEMPTY: return kCrtNotEmpty;
        // An errno value not listed above is reported as a general I/O error.
        default: return kCrtIo;
    }
}

// Reads errno when called, so nothing that may change errno can run between the failed call and
// this one.
bool FailWithErrno() { return Fail(CrtErrorOf(errno)); }

bool StatNoFollow(int folderFd, const std::string& name, struct stat* status) {
    if (fstatat(folderFd, name.c_str(), status, AT_SYMLINK_NOFOLLOW) != 0) return FailWithErrno();
    return Succeed();
}

namespace {

// statx's fields in a struct stat, as fstatat fills them.
void CopyStatx(const struct statx& from, struct stat* to) {
    *to = {};
    // statx reports the device in two halves; joined again, it compares equal in SameItem with the
    // st_dev of a plain fstat.
    to->st_dev = makedev(from.stx_dev_major, from.stx_dev_minor);
    to->st_ino = from.stx_ino;
    to->st_mode = from.stx_mode;
    to->st_nlink = from.stx_nlink;
    to->st_uid = from.stx_uid;
    to->st_gid = from.stx_gid;
    to->st_rdev = makedev(from.stx_rdev_major, from.stx_rdev_minor);
    to->st_size = off_t(from.stx_size);
    to->st_blksize = blksize_t(from.stx_blksize);
    to->st_blocks = blkcnt_t(from.stx_blocks);
    to->st_atim = {time_t(from.stx_atime.tv_sec), long(from.stx_atime.tv_nsec)};
    to->st_mtim = {time_t(from.stx_mtime.tv_sec), long(from.stx_mtime.tv_nsec)};
    to->st_ctim = {time_t(from.stx_ctime.tv_sec), long(from.stx_ctime.tv_nsec)};
}

}  // namespace

// One statx gives the status and the birth time, where the file system keeps
// one; a kernel without statx falls back to fstatat without it.
bool StatNoFollow(int folderFd, const std::string& name, struct stat* status, uint64_t* birth) {
    struct statx extended {};
    *birth = 0;
    if (statx(folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME,
              &extended) != 0) {
        if (errno != ENOSYS) return FailWithErrno();
        return StatNoFollow(folderFd, name, status);
    }
    CopyStatx(extended, status);
    // The mask tells whether the file system supplied a birth time. One before 1970 would wrap in
    // the unsigned result, so it stays 0; 2 s and 5 ns give 2000000005.
    if ((extended.stx_mask & STATX_BTIME) != 0 && extended.stx_btime.tv_sec >= 0)
        *birth = uint64_t(extended.stx_btime.tv_sec) * 1000000000u + extended.stx_btime.tv_nsec;
    return Succeed();
}

uint32_t AttributesOf(const struct stat& status, int folderFd, const char* name) {
    uint32_t attributes = 0;
    if (S_ISDIR(status.st_mode)) {
        attributes = kAttributeDirectory;
    } else if (S_ISREG(status.st_mode)) {
        attributes = kAttributeArchive;
    } else if (S_ISLNK(status.st_mode)) {
        attributes = kAttributeReparsePoint;
        struct stat target {};
        // Flags 0 follow the link here. When the target is missing the call fails and the link is
        // described without the directory flag.
        if (fstatat(folderFd, name, &target, 0) == 0 && S_ISDIR(target.st_mode))
            attributes |= kAttributeDirectory;
        // Returns before the write-bit test below, so a link is never marked read-only.
        return attributes;
    } else {
        return kAttributeSystem;
    }
    // Reached by folders and regular files only. Mode 0555 gives read-only; 0575 does not, since
    // one write bit is enough.
    if (WithoutWriteBits(status)) attributes |= kAttributeReadOnly;
    return attributes;
}

namespace {

// For example, 1.5 s before 1970 is stored as -2 s plus 500000000 ns and gives -1, while exactly
// -2 s stays -2.
int64_t SecondsTowardZero(const timespec& time) {
    // timespec floors negative times; the Windows conversion truncates.
    if (time.tv_sec < 0 && time.tv_nsec > 0) return int64_t(time.tv_sec) + 1;
    return int64_t(time.tv_sec);
}

// Folders, regular files and links all give kNone; the attributes tell those apart.
SpecialFile SpecialFileOf(mode_t mode) {
    if (S_ISFIFO(mode)) return SpecialFile::kFifo;
    if (S_ISSOCK(mode)) return SpecialFile::kSocket;
    if (S_ISCHR(mode)) return SpecialFile::kCharacterDevice;
    if (S_ISBLK(mode)) return SpecialFile::kBlockDevice;
    return SpecialFile::kNone;
}

// A time before 1970 is kept to the whole second it was truncated to.
uint32_t NanosecondsOf(const timespec& time) { return time.tv_sec < 0 ? 0 : uint32_t(time.tv_nsec); }

}  // namespace

// Inode numbers can be reused after a removal, so the birth time helps tell a new item from an
// earlier one with the same number. A birth of 0 adds no such distinction.
ItemIdentity IdentityOf(const struct stat& status, uint64_t birth) {
    ItemIdentity identity;
    identity.volume = uint64_t(status.st_dev);
    identity.fileLow = uint64_t(status.st_ino);
    identity.guard = birth;
    return identity;
}

ItemInfo ItemInfoOf(const struct stat& status, uint64_t birth, int folderFd, const char* name) {
    ItemInfo info;
    info.identity = IdentityOf(status, birth);
    info.attributes = AttributesOf(status, folderFd, name);
    info.special = SpecialFileOf(status.st_mode);
    // st_rdev has a meaning for device nodes only, so other items keep the fields' initial values.
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) {
        info.deviceMajor = uint32_t(major(status.st_rdev));
        info.deviceMinor = uint32_t(minor(status.st_rdev));
    }
    info.size = status.st_size > 0 ? uint64_t(status.st_size) : 0;
    // Capped instead of cast, since a count of 4294967296 would otherwise wrap to 0.
    info.linkCount = status.st_nlink > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                                            : uint32_t(status.st_nlink);
    info.lastAccessTime = SecondsTowardZero(status.st_atim);
    info.lastWriteTime = SecondsTowardZero(status.st_mtim);
    info.changeTime = SecondsTowardZero(status.st_ctim);
    // Seconds and nanoseconds must be taken from the same timespec, as both helpers treat times
    // before 1970 specially.
    info.lastAccessNanoseconds = NanosecondsOf(status.st_atim);
    info.lastWriteNanoseconds = NanosecondsOf(status.st_mtim);
    info.changeNanoseconds = NanosecondsOf(status.st_ctim);
    return info;
}

}  // namespace posix

}  // namespace vantry::platform
