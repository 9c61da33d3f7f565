/*
 * Byte scans that copy nothing, so a returned view lives only as long as the caller's text.
 */
#include "share/path_rules.h"

namespace vantry::share {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string_view WithoutTrailingSeparators(std::string_view text) {
    while (!text.empty() && IsSeparator(text.back())) text.remove_suffix(1);
    return text;
}

bool HasDotComponent(std::string_view path) {
    size_t start = 0;
    for (size_t i = 0; i <= path.size(); ++i) {
        // The end closes a component too: in "a\.." the ".." is tested at i = 4.
        if (i == path.size() || IsSeparator(path[i])) {
            std::string_view part = path.substr(start, i - start);
            if (part == "." || part == "..") return true;
            start = i + 1;
        }
    }
    return false;
}

bool LiesAtOrBelow(std::string_view path, std::string_view top) {
    if (path.size() < top.size() || path.compare(0, top.size(), top) != 0) return false;
    if (path.size() == top.size()) return true;
    // The path is longer here, so the index is in range; with an empty top it must begin with a
    // separator.
    return (!top.empty() && IsSeparator(top.back())) || IsSeparator(path[top.size()]);
}

}  // namespace vantry::share
