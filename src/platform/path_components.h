// Small text helpers the back ends share for splitting paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantry::platform {

inline bool IsWindowsSeparator(char c) { return c == '\\' || c == '/'; }
inline bool IsPosixSeparator(char c) { return c == '/'; }
inline bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The path without the long-path prefix "\\?\", if it has one.
inline std::string_view WithoutLongPathPrefix(std::string_view path) {
    if (path.size() >= 4 && path.substr(0, 4) == "\\\\?\\") path.remove_prefix(4);
    return path;
}

// "C:..." or its long form "\\?\C:...".
inline bool IsDriveFormPath(std::string_view path) {
    path = WithoutLongPathPrefix(path);
    return path.size() >= 2 && IsAsciiLetter(path[0]) && path[1] == ':';
}

// The folder part of a Windows-form path ("T:\a\link" -> "T:\a").
inline std::string_view FolderOfWindowsPath(std::string_view path) {
    while (path.size() > 1 && IsWindowsSeparator(path.back())) path.remove_suffix(1);
    size_t last = path.find_last_of("\\/");
    return last == std::string_view::npos ? path : path.substr(0, last);
}

// The components of a path, split at every separator, empty ones dropped.
// The views point into text.
std::vector<std::string_view> SplitPathComponents(std::string_view text, bool (*isSeparator)(char));

}  // namespace vantry::platform
