// What the POSIX file back ends share: owners of descriptors and folder
// streams, the C run-time error of the last operation, and the attribute
// mapping. Internal to src/platform/posix/.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file_services.h"
#include "platform/crt_outcome.h"

namespace vantry::platform::posix {

// O_NONBLOCK: should a FIFO slip in, the open must not wait for a writer.
constexpr int kFolderForListing = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { Reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.Release();
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// The Windows C run-time error number of an errno value.
int CrtErrorOf(int posixError);
// Record the outcome of an operation for LastCrtError on this thread
// (Succeed and Fail: platform/crt_outcome.h).
bool FailWithErrno();

inline bool IsDots(std::string_view name) { return name == "." || name == ".."; }

// The drive mapping's setting as it is now; null when unset (the default
// mapping). A path mapped under one text maps the same while it is unchanged.
const char* DriveSettingText();

// fstatat without following a link; a failure is recorded for LastCrtError.
bool StatNoFollow(int folderFd, const std::string& name, struct stat* status);
// The same through statx, with the item's birth time in nanoseconds since
// 1970 (0 where the file system keeps none): the guard of its identity.
bool StatNoFollow(int folderFd, const std::string& name, struct stat* status, uint64_t* birth);
inline bool SameItem(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
// No write permission bit at all: what Windows shows as read-only.
inline bool WithoutWriteBits(const struct stat& status) {
    return (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// Windows attribute flags of an item's status, links not followed; for a
// link, whether it points to a folder is asked through folderFd and name.
uint32_t AttributesOf(const struct stat& status, int folderFd, const char* name);
// The identity of an item's status and birth time.
ItemIdentity IdentityOf(const struct stat& status, uint64_t birth);
// The ItemInfo of an item's status and birth time (mapping at ItemInfo),
// asked as AttributesOf.
ItemInfo ItemInfoOf(const struct stat& status, uint64_t birth, int folderFd, const char* name);

}  // namespace vantry::platform::posix
