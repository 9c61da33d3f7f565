// The RFC 1813 records that NFS version 3 replies carry, each with its one
// XDR encoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "nfs/file_handle_table.h"
#include "rpc/rpc_program.h"

namespace vantry::nfs {

enum FileType3 : uint32_t {
    kNf3None = 0,
    kNf3Reg = 1,
    kNf3Dir = 2,
    kNf3Blk = 3,
    kNf3Chr = 4,
    kNf3Lnk = 5,
    kNf3Sock = 6,
    kNf3Fifo = 7,
};

struct NfsTime3 {
    uint32_t seconds = 0;
    uint32_t nseconds = 0;
};

struct Fattr3 {
    uint32_t type = kNf3None;
    uint32_t mode = 0;
    uint32_t nlink = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t size = 0;
    uint64_t used = 0;
    uint32_t rdevMajor = 0;
    uint32_t rdevMinor = 0;
    uint64_t fsid = 0;
    uint64_t fileid = 0;
    NfsTime3 atime;
    NfsTime3 mtime;
    NfsTime3 ctime;
};

// The attributes before an operation.
struct WccAttr {
    uint64_t size = 0;
    NfsTime3 mtime;
    NfsTime3 ctime;
};

// Encoded sizes, in bytes, of the records of fixed size (a reply's room is checked with them).
constexpr uint32_t kFattr3Bytes = 84;
constexpr uint32_t kWccAttrBytes = 24;
constexpr uint32_t kPostOpAttrBytes = 4 + kFattr3Bytes;  // at most
constexpr uint32_t kWccDataBytes = 4 + kWccAttrBytes + kPostOpAttrBytes;  // at most
constexpr uint32_t kFileHandle3Bytes = 4 + kFileHandleSize;

using PostOpAttr = std::optional<Fattr3>;
using PreOpAttr = std::optional<WccAttr>;

void WriteFattr3(net::XdrOutput& out, const Fattr3& attributes);
void WritePostOpAttr(net::XdrOutput& out, const PostOpAttr& attributes);
void WritePreOpAttr(net::XdrOutput& out, const PreOpAttr& attributes);
void WriteWccData(net::XdrOutput& out, const PreOpAttr& before, const PostOpAttr& after);
// nfs_fh3: the length 64 and the 64 handle bytes.
void WriteFileHandle3(net::XdrOutput& out, const FileHandle& handle);
void WritePostOpFh3(net::XdrOutput& out, const std::optional<FileHandle>& handle);
// filename3 / nfspath3: length, bytes, zero padding to a multiple of four.
void WriteString3(net::XdrOutput& out, std::string_view text);

}  // namespace vantry::nfs
