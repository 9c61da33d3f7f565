// Small rules about Windows-form path texts shared by the registry and the
// MOUNT path resolution. Both "\" and "/" separate; bytes compare exactly.
#pragma once

#include <string_view>

namespace vantry::share {

bool IsSeparator(char c);

// The text without every trailing "\" and "/".
std::string_view WithoutTrailingSeparators(std::string_view text);

// Whether a component (between separators or the ends) is "." or "..".
bool HasDotComponent(std::string_view path);

// Whether path is top itself or lies below it: the bytes after top begin at a
// separator (or top ends with one). A plain byte prefix is not enough:
// C:\docsare does not lie below C:\docs.
bool LiesAtOrBelow(std::string_view path, std::string_view top);

}  // namespace vantry::share
