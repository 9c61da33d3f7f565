// On Windows the drive form is the system's own: a drive path maps to itself,
// in canonical shape ("C:\dir\file": "\" separators, "." and ".." folded the
// way the system folds them, never above the drive's root).
#include "platform/drive_paths.h"

#include <vector>

#include "platform/path_components.h"
#include "platform/win32/win32_files.h"

namespace vantry::platform {

namespace {

// The longest path of the long form, terminator included.
constexpr size_t kLongPathUnits = 32767;

}  // namespace

bool FitsSystemPathLimit(std::string_view windowsPath) {
    if (windowsPath.empty()) return false;
    size_t units = WithoutLongPathPrefix(windowsPath).size() == windowsPath.size() ? 4 : 0;  // "\\?\" to come
    for (size_t i = 0; i < windowsPath.size();) {
        const auto lead = static_cast<unsigned char>(windowsPath[i]);
        const size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                            : (lead & 0xF8) == 0xF0 ? 4 : 0;
        if (length == 0 || i + length > windowsPath.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(windowsPath[i + k]) & 0xC0) != 0x80) return false;
        units += length == 4 ? 2 : 1;
        if (units + 1 > kLongPathUnits) return false;
        i += length;
    }
    return true;
}

namespace {

char UpperLetter(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::optional<std::string> CanonicalDrivePath(std::string_view path) {
    path = WithoutLongPathPrefix(path);
    if (path.size() < 2 || !IsAsciiLetter(path[0]) || path[1] != ':') return std::nullopt;
    std::vector<std::string_view> resolved;
    for (std::string_view part : SplitPathComponents(path.substr(2), IsWindowsSeparator)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        resolved.push_back(part);
    }
    std::string result{UpperLetter(path[0]), ':'};
    for (std::string_view part : resolved) {
        result += '\\';
        result += part;
    }
    if (resolved.empty()) result += '\\';
    return result;
}

}  // namespace

std::optional<std::string> ToNativePath(std::string_view windowsPath) { return CanonicalDrivePath(windowsPath); }

std::optional<std::string> FromNativePath(std::string_view nativePath) { return CanonicalDrivePath(nativePath); }

// Windows has only the drive form: it is kept as given, anything else is none.
std::optional<std::string> HostPathInDriveForm(std::string_view hostPath) {
    if (IsDriveFormPath(hostPath)) return std::string(hostPath);
    return std::nullopt;
}

std::optional<std::string> CurrentFolder() {
    DWORD needed = GetCurrentDirectoryW(0, nullptr);
    if (needed == 0) return std::nullopt;
    std::wstring buffer(needed, L'\0');
    DWORD length = GetCurrentDirectoryW(needed, buffer.data());
    if (length == 0 || length >= needed) return std::nullopt;
    buffer.resize(length);
    std::optional<std::string> utf8 = win32::Utf8Of(buffer);
    if (!utf8) return std::nullopt;
    return FromNativePath(*utf8);
}

}  // namespace vantry::platform
