// Regular files opened through a walk's ItemRef, with positional I/O.
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "platform/posix/posix_files.h"

namespace vantry::platform {

using namespace posix;

namespace {

// O_NOFOLLOW refuses a link at the name (ELOOP); O_NONBLOCK keeps a FIFO
// that slips in between the status and the open from blocking the open.
constexpr int kFileOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
static_assert(std::numeric_limits<off_t>::max() >= INT64_MAX, "offsets up to the largest file offset fit off_t");

int CreationFlags(FileCreation creation) {
    switch (creation) {
        case FileCreation::kOpenExisting: return 0;
        case FileCreation::kOpenOrCreate: return O_CREAT;
        case FileCreation::kCreateNew: return O_CREAT | O_EXCL;
        case FileCreation::kCreateOrTruncate: return O_CREAT | O_TRUNC;
    }
    return 0;
}

}  // namespace

bool OpenedFile::CloseHandleOf(intptr_t handle) { return close(int(handle)) == 0 || errno == EINTR; }

bool OpenedFile::Close() {
    if (handle_ == kInvalid) return Succeed();
    int fd = int(handle_);
    handle_ = kInvalid;
    writable_ = false;
    if (close(fd) != 0 && errno != EINTR) return FailWithErrno();
    return Succeed();
}

bool OpenedFile::Open(const ItemRef& item, bool writable, FileCreation creation) {
    Close();
    if (!item.Valid()) return Fail(kCrtNoEntry);
    int parent = int(item.parent_);
    const char* name = item.name_.c_str();
    struct stat status {};
    if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        // Decided before any open: a FIFO or a device is never opened at all.
        if (!S_ISREG(status.st_mode)) return Fail(S_ISLNK(status.st_mode) && creation == FileCreation::kCreateNew
                                                      ? kCrtExists
                                                      : kCrtAccessDenied);
        if (creation == FileCreation::kCreateNew) return Fail(kCrtExists);
        if (writable && WithoutWriteBits(status)) return Fail(kCrtAccessDenied);
    } else if (errno != ENOENT) {
        return FailWithErrno();
    } else if (creation == FileCreation::kOpenExisting || item.IsTop()) {
        return Fail(kCrtNoEntry);
    }

    int flags = (writable ? O_RDWR | CreationFlags(creation) : O_RDONLY) | kFileOpenFlags;
    FileDescriptor file(openat(parent, name, flags, 0666));
    if (!file.Valid()) return FailWithErrno();
    // The item may have been replaced between the status and the open.
    if (fstat(file.Get(), &status) != 0) return FailWithErrno();
    if (!S_ISREG(status.st_mode)) return Fail(kCrtAccessDenied);
    handle_ = file.Release();
    writable_ = writable;
    openedDevice_ = uint64_t(status.st_dev);
    openedInode_ = uint64_t(status.st_ino);
    return Succeed();
}

int64_t OpenedFile::ReadSome(uint64_t position, void* buffer, size_t count) {
    for (;;) {
        const ssize_t n = pread(int(handle_), buffer, count, off_t(position));
        if (n >= 0) return n;
        if (errno != EINTR) {
            FailWithErrno();
            return -1;
        }
    }
}

int64_t OpenedFile::WriteSome(uint64_t position, const void* data, size_t count) {
    for (;;) {
        const ssize_t n = pwrite(int(handle_), data, count, off_t(position));
        if (n >= 0) return n;
        if (errno != EINTR) {
            FailWithErrno();
            return -1;
        }
    }
}

bool OpenedFile::GetSize(uint64_t* size) {
    if (!Valid()) return Fail(kCrtBadDescriptor);
    struct stat status {};
    if (fstat(int(handle_), &status) != 0) return FailWithErrno();
    *size = status.st_size > 0 ? uint64_t(status.st_size) : 0;
    return Succeed();
}

bool OpenedFile::IsAt(const ItemRef& item) const {
    if (!Valid() || !item.Valid()) return false;
    // The open file's identity cannot change; only what the name leads to can.
    struct stat named {};
    if (fstatat(int(item.parent_), item.name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return uint64_t(named.st_dev) == openedDevice_ && uint64_t(named.st_ino) == openedInode_;
}

bool OpenedFile::SetSize(uint64_t size) {
    if (!Valid()) return Fail(kCrtBadDescriptor);
    if (!writable_) return Fail(kCrtAccessDenied);
    if (size > kLargestOffset) return Fail(kCrtFileTooBig);
    while (ftruncate(int(handle_), off_t(size)) != 0)
        if (errno != EINTR) return FailWithErrno();
    return Succeed();
}

bool OpenedFile::StartWriteBackToStorage() {
    // The whole file; pages already being written are passed over. Only the
    // start is asked for: waiting would also take the error of a failed
    // write away from the fsync that COMMIT makes.
    while (sync_file_range(int(handle_), 0, 0, SYNC_FILE_RANGE_WRITE) != 0)
        if (errno != EINTR) return FailWithErrno();
    return Succeed();
}

bool OpenedFile::FlushToStorage() {
    while (fsync(int(handle_)) != 0)
        if (errno != EINTR) return FailWithErrno();
    return Succeed();
}

}  // namespace vantry::platform
