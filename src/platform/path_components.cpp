/*
 * Cuts path text into components in one pass, the caller's predicate deciding which characters
 * separate.
 */
#include "platform/path_components.h"

namespace vantry::platform {

std::vector<std::string_view> SplitPathComponents(std::string_view text, bool (*isSeparator)(char)) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // The end of the text also closes a component, so "a/b" still yields "b".
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isSeparator(text[i])) {
            if (i > start) parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

}  // namespace vantry::platform
