#include "platform/drive_paths.h"
#include "platform/path_components.h"
#include "platform/posix/posix_files.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <vector>

namespace vantry::platform {

// The walks hand the system only the way below a share's top, never more
// than the path itself, so the path's own length is what must fit.
bool FitsSystemPathLimit(std::string_view windowsPath) {
    return !windowsPath.empty() && windowsPath.size() < size_t(PATH_MAX);
}

namespace {

char UpperLetter(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Resolves "." and ".." as Windows does for a drive path: lexically, never
// climbing above the drive's root. This also keeps every mapped path inside
// the folder its drive maps to.
std::vector<std::string_view> ResolveDots(const std::vector<std::string_view>& parts) {
    std::vector<std::string_view> resolved;
    for (std::string_view part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        resolved.push_back(part);
    }
    return resolved;
}

// A folder without trailing slashes; "/" stays "/".
std::string CanonicalFolder(std::string_view folder) {
    std::vector<std::string_view> parts = ResolveDots(SplitPathComponents(folder, IsPosixSeparator));
    std::string result;
    for (std::string_view part : parts) {
        result += '/';
        result += part;
    }
    return result.empty() ? std::string("/") : result;
}

// Drive letter (upper case) -> folder, from VANTRY_DRIVES ("C=/,D=/mnt/data").
// Entries that are not a letter, "=" and an absolute folder are ignored.
// Read on every call, so a changed setting takes effect at once.
std::map<char, std::string> DriveMap() {
    std::map<char, std::string> drives;
    const char* setting = posix::DriveSettingText();
    if (setting == nullptr) {
        drives.emplace('C', std::string(1, '/'));
        return drives;
    }
    std::string_view text(setting);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view entry = text.substr(start, end - start);
        if (entry.size() >= 3 && IsAsciiLetter(entry[0]) && entry[1] == '=' && entry[2] == '/')
            drives.emplace(UpperLetter(entry[0]), CanonicalFolder(entry.substr(2)));
        start = end + 1;
    }
    return drives;
}

bool LiesInFolder(std::string_view path, std::string_view folder) {
    if (folder == "/") return true;
    if (path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
    return path.size() == folder.size() || path[folder.size()] == '/';
}

}  // namespace

const char* posix::DriveSettingText() { return std::getenv("VANTRY_DRIVES"); }

std::optional<std::string> ToNativePath(std::string_view windowsPath) {
    std::string_view path = WithoutLongPathPrefix(windowsPath);
    if (path.size() < 2 || !IsAsciiLetter(path[0]) || path[1] != ':') return std::nullopt;
    std::map<char, std::string> drives = DriveMap();
    auto drive = drives.find(UpperLetter(path[0]));
    if (drive == drives.end()) return std::nullopt;

    // "C:x" has no current folder per drive here; it counts from the drive's root.
    std::vector<std::string_view> parts = ResolveDots(SplitPathComponents(path.substr(2), IsWindowsSeparator));
    std::string native = drive->second == "/" ? std::string() : drive->second;
    for (std::string_view part : parts) {
        native += '/';
        native += part;
    }
    return native.empty() ? std::string("/") : native;
}

std::optional<std::string> FromNativePath(std::string_view nativePath) {
    if (nativePath.empty() || nativePath[0] != '/') return std::nullopt;
    std::string path = CanonicalFolder(nativePath);

    const std::map<char, std::string> drives = DriveMap();
    const std::pair<const char, std::string>* best = nullptr;
    for (const auto& drive : drives) {
        if (!LiesInFolder(path, drive.second)) continue;
        if (best == nullptr || drive.second.size() > best->second.size()) best = &drive;
    }
    if (best == nullptr) return std::nullopt;

    std::string_view rest = std::string_view(path).substr(best->second == "/" ? 0 : best->second.size());
    // A "\" inside a POSIX name would read back as a separator.
    if (rest.find('\\') != std::string_view::npos) return std::nullopt;
    std::string windows{best->first, ':'};
    for (char c : rest) windows += (c == '/') ? '\\' : c;
    if (windows.size() == 2) windows += '\\';
    return windows;
}

std::optional<std::string> HostPathInDriveForm(std::string_view hostPath) {
    if (IsDriveFormPath(hostPath)) return std::string(hostPath);
    if (!hostPath.empty() && hostPath.front() == '/') return FromNativePath(hostPath);
    return std::nullopt;
}

std::optional<std::string> CurrentFolder() {
    std::vector<char> buffer(256);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE || buffer.size() >= (1u << 20)) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    return FromNativePath(buffer.data());
}

}  // namespace vantry::platform
