// Small text helpers the back ends share for splitting paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantry::platform {

inline bool IsWindowsSeparator(char c) { return c == '\\' || c == '/'; }
inline bool IsPosixSeparator(char c) { return c == '/'; }
inline bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The components of a path, split at every separator, empty ones dropped.
// The views point into text.
std::vector<std::string_view> SplitPathComponents(std::string_view text, bool (*isSeparator)(char));

}  // namespace vantry::platform
