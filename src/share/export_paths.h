// The two path transformations between the client's and the host's texts
// and the local file system: MOUNT request -> local path through the export
// table, and a shared item's real path -> the long-path form kept in the
// tables.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/record_buffers.h"
#include "share/export_table.h"

namespace vantry::share {

constexpr uint32_t kMaxMountRequestBytes = 1024;  // MNTPATHLEN
// The longest current folder a "." real path is resolved against.
constexpr size_t kMaxResolvedPathBytes = 1024;
constexpr size_t kMaxNormalizedPathBytes = 1023;

// Why a dirpath argument was not resolved at all.
enum class RequestFault {
    kNone,
    kCut,      // the record ends inside it
    kHoldsNul, // a NUL byte inside would cut the path short: /demo\0/.. is not /demo
    kTooLong,  // over kMaxMountRequestBytes, or resolved to a path longer than the system serves
};

struct MountResolution {
    std::string localPath;
    bool matched = false;
    RequestFault fault = RequestFault::kNone;  // when set, nothing was resolved
};

// A dirpath argument as received: the request's bytes, or why it cannot be one.
struct MountRequest {
    std::string path;
    RequestFault fault = RequestFault::kNone;  // kNone, kCut, kHoldsNul or kTooLong; when set, path is empty
};

// Reads the dirpath argument (counted string and its padding); never throws.
MountRequest ReadMountRequest(net::XdrInput& input);

// Resolves a request through the table. A request that matches no entry, or
// whose part after the matched key would leave that export, is not matched;
// localPath then holds the drive form of the request. A faulty argument is
// not resolved (fault says why, localPath is empty). Does not trace.
MountResolution ResolveMountRequest(const MountRequest& request, const ExportTable& exports);
// ReadMountRequest, then ResolveMountRequest.
MountResolution ResolveMountPath(net::XdrInput& input, const ExportTable& exports);

// The same resolution for a request already read. Request and keys are
// compared in their plain form ("/" for "\", runs of separators as one,
// none at the end), so every spelling resolves as its plain form. Of the
// entries whose key equals the request or stands above it at a separator,
// the one with the longest key wins: every path EXPORT lists mounts as
// listed, and a path inside a shared item reaches that item. A resolved path
// longer than the system serves (FitsSystemPathLimit) is the fault kTooLong.
MountResolution ResolveRequestedPath(std::string_view requested, const ExportTable& exports);

// "\\?\" + drive letter + ":" + rest with "\" separators, or none for
// anything but a drive path or an absolute system path of the host's own
// (on POSIX "/home/me", through the drive mapping): UNC, relative, "#...",
// empty after trimming; and for results over 1023 bytes.
std::optional<std::string> NormalizeRealPath(std::string_view text);

}  // namespace vantry::share
