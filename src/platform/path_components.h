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

// The components of a path, split at every separator, empty ones dropped.
// The views point into text.
std::vector<std::string_view> SplitPathComponents(std::string_view text, bool (*isSeparator)(char));

}  // namespace vantry::platform
