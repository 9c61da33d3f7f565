/*
 * Works on single files and folders by path in the system's own form, and reports failure through
 * the return value alone. The free functions open, use and close a descriptor within one call,
 * while AppendOnlyFile keeps one in handle_ from Open to Close. Opens that can write refuse a link
 * at the last path component, and files created here ask for mode 0600.
 */
#include "platform/native_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantry::platform {

char NativeSeparator() { return '/'; }
bool IsNativeSeparator(char c) { return c == '/'; }

// stat follows links, so a link whose target is gone counts as not existing.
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
    // The mode given to open counts only for a file it creates, so the descriptor is checked too:
    // an existing file at 0644 is changed to 0600.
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

std::optional<std::string> ReadSmallNativeFile(const std::string& path, size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat status{};
    std::optional<std::string> content;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && uint64_t(status.st_size) <= maxBytes) {
        std::string bytes(size_t(status.st_size) + 1, '\0');  // one more: a file that grew meanwhile is seen
        size_t filled = 0;
        for (;;) {
            ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Only a read that reaches end of file yields content. With a reported size of 10
                // the buffer holds 11 bytes; a file that grew fills all 11 and the result stays
                // nullopt.
                if (n == 0) content = bytes.substr(0, filled);
                break;
            }
            filled += size_t(n);
            if (filled == bytes.size()) break;  // larger than it said
        }
        if (content && content->size() > maxBytes) content.reset();
    }
    ::close(fd);
    return content;
}

bool ReplaceNativeFileDurably(const std::string& path, std::string_view bytes) {
    const std::string fresh = path + ".new";
    ::unlink(fresh.c_str());  // a crash's leftover; never written through (O_EXCL, O_NOFOLLOW)
    int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;  // whatever the umask
    for (size_t done = 0; ok && done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += size_t(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the name on
    // incomplete content.
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(fresh.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(fresh.c_str());
        return false;
    }
    // The rename itself lasts once the folder is on the disk.
    const size_t slash = path.find_last_of('/');
    // The slash is kept so that "/b" gives "/"; "a/b" gives "a/" and a bare "b" gives ".".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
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
    // A short write counts as failure, though its first part is already in the file.
    return n == static_cast<ssize_t>(bytes.size());
}

bool AppendOnlyFile::Close() {
    if (!IsOpen()) return true;
    int fd = static_cast<int>(handle_);
    // Cleared before the close, so a failed close is not repeated on a number that may since
    // belong to another file.
    handle_ = kNone;
    return ::close(fd) == 0;
}

}  // namespace vantry::platform
