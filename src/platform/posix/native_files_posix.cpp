#include "platform/native_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantry::platform {

char NativeSeparator() { return '/'; }
bool IsNativeSeparator(char c) { return c == '/'; }

bool NativePathExists(const std::string& path) {
    struct stat status{};
    return ::stat(path.c_str(), &status) == 0;
}

bool CanOpenForReading(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool CreateNativeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }

bool MakeOwnerOnlyFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    struct stat status{};
    bool ok = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
              ((status.st_mode & 07777) == 0600 || ::fchmod(fd, 0600) == 0);
    ::close(fd);
    return ok;
}

bool RenameNativeFile(const std::string& from, const std::string& to) {
    // link + unlink would refuse an existing `to` atomically, but not every
    // file system has hard links; the names here are ours alone.
    if (NativePathExists(to)) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
}

AppendOnlyFile AppendOnlyFile::Open(const std::string& path) {
    AppendOnlyFile file;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) file.handle_ = fd;
    return file;
}

bool AppendOnlyFile::Write(std::string_view bytes) {
    if (!IsOpen()) return false;
    ssize_t n;
    do {
        n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(bytes.size());
}

bool AppendOnlyFile::Close() {
    if (!IsOpen()) return true;
    int fd = static_cast<int>(handle_);
    handle_ = kNone;
    return ::close(fd) == 0;
}

}  // namespace vantry::platform
