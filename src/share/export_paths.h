// The two path transformations between the client's and the host's texts
// and the local file system: MOUNT request -> local path through the export
// table, and a shared item's real path -> the long-path form kept in the
// tables.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/stream_sock.h"
#include "share/export_table.h"

namespace vantry::share {

constexpr uint32_t kMaxMountRequestBytes = 1024;
constexpr size_t kMaxResolvedPathBytes = 1024;
constexpr size_t kMaxNormalizedPathBytes = 1023;

struct MountResolution {
    std::string localPath;
    bool matched = false;
};

// Reads the dirpath argument (counted string and its padding) and resolves it
// through the table. A request that matches no entry, or whose part after the
// matched key would leave that export, is not matched; localPath then holds
// the drive form of the request. Does not trace.
MountResolution ResolveMountPath(net::IInStream& input, const ExportTable& exports);

// The same resolution for a request already read (bytes up to its first NUL).
MountResolution ResolveRequestedPath(std::string_view requested, const ExportTable& exports);

// "\\?\" + drive letter + ":" + rest with "\" separators, or none for
// anything but a drive path or an absolute system path of the host's own
// (on POSIX "/home/me", through the drive mapping): UNC, relative, "#...",
// empty after trimming; and for results over 1023 bytes.
std::optional<std::string> NormalizeRealPath(std::string_view text);

}  // namespace vantry::share
