// Native paths for the library's own files (the log and the marker files
// under the application-data folder), as opposed to the Windows-form paths
// the file services take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantry::platform {

// The separator of native paths, and whether a character separates components.
char NativeSeparator();
bool IsNativeSeparator(char c);

bool NativePathExists(const std::string& path);
// Whether the file can be opened for reading (it is closed again at once).
bool CanOpenForReading(const std::string& path);
// Creates one folder; false when that fails.
bool CreateNativeFolder(const std::string& path);
// Makes the file when it is missing and leaves it readable and writable by
// its owner alone: POSIX mode 0600 (also for a file that was there); on
// Windows the file takes the ACL its folder hands down (in the user's
// application-data folder: the user, SYSTEM and the administrators). False
// when the file cannot be made or its mode set, or the name is a link or a
// folder.
bool MakeOwnerOnlyFile(const std::string& path);
// Renames a file; false when `to` exists already or the rename fails.
bool RenameNativeFile(const std::string& from, const std::string& to);
// The whole content of a regular file of at most maxBytes; none when it is
// missing, a link or a folder, cannot be read, or is larger.
std::optional<std::string> ReadSmallNativeFile(const std::string& path, size_t maxBytes);
// Replaces the file at path by bytes so that a crash at any point leaves
// either the file as it was or the whole new one: the bytes go to
// path + ".new" (owner-only, as MakeOwnerOnlyFile leaves a file), are flushed
// to the disk, and that file is renamed over path (on POSIX the folder is
// flushed after). False when a step fails; the ".new" file is then removed.
bool ReplaceNativeFileDurably(const std::string& path, std::string_view bytes);

// A file opened for appending only: created when missing, every write lands
// at its end. Closed when destroyed.
class AppendOnlyFile {
public:
    AppendOnlyFile() = default;
    ~AppendOnlyFile();
    AppendOnlyFile(AppendOnlyFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
    AppendOnlyFile& operator=(AppendOnlyFile&& other) noexcept;
    AppendOnlyFile(const AppendOnlyFile&) = delete;
    AppendOnlyFile& operator=(const AppendOnlyFile&) = delete;

    // Opens (or creates) the file; !IsOpen() on failure.
    static AppendOnlyFile Open(const std::string& path);
    bool IsOpen() const { return handle_ != kNone; }
    // One write call; false when it fails or is short.
    bool Write(std::string_view bytes);
    // False when closing fails; the file is no longer open either way.
    bool Close();

private:
    static constexpr intptr_t kNone = -1;
    intptr_t handle_ = kNone;
};

}  // namespace vantry::platform
