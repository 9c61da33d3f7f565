// UTF-8 / UTF-16 conversions of path texts and the splitters on the
// separator '\' that the NFS service uses for its paths.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantry::nfs {

// A text is measured like a NUL-terminated text: up to its first NUL, and at
// most this many units (bytes or UTF-16 units); only that part is converted.
constexpr size_t kTextMeasureLimit = 4096;

// Bound of the texts the host hands to Share and Unshare, terminator
// included (UTF-16 units as given, bytes of their UTF-8 form). A text that
// needs the whole bound or more does not fit and is treated as empty. Paths
// the NFS service works on are bounded by the system instead
// (platform::FitsSystemPathLimit).
constexpr size_t kPathBufferUnits = 512;

constexpr char kPathSeparator = '\\';

// Strict conversions (no replacement characters). Give none for an empty
// measured input or an invalid encoding, including a character cut by the
// measure limit.
std::optional<std::u16string> Utf8ToWide(std::string_view text);
std::optional<std::string> WideToUtf8(std::u16string_view text);

// A host text's UTF-8 form, or "" when it cannot be converted or needs
// kPathBufferUnits bytes or more with its terminator.
std::string WideToUtf8Limited(std::u16string_view wide);

// Up to the last '\' ("" when there is none).
std::string ParentPart(std::string_view path);
// After the last '\' (the whole text when there is none).
std::string LastComponent(std::string_view path);

}  // namespace vantry::nfs
