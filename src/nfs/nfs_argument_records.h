// The argument record of each NFS version 3 procedure (RFC 1813), and the one
// decoder of each. A decoder reads the call's arguments whole, with the
// readers of nfs_arguments.h, before the procedure acts: a call that ends too
// soon throws DecodeFailure and nothing is done for it. The records own what
// they hold, except WRITE's data, which stays where it lies in the call's
// own record.
#pragma once

#include <cstdint>

#include "nfs/nfs_arguments.h"

namespace vantry::nfs {

// One object named by its handle: GETATTR, READLINK, FSSTAT, FSINFO, PATHCONF.
struct HandleArgs {
    NfsFh3 object;
};

struct SetAttrArgs {
    NfsFh3 object;
    Sattr3 change;
    SattrGuard guard;
};

struct AccessArgs {
    NfsFh3 object;
    uint32_t requested = 0;  // the rights asked about
};

struct ReadArgs {
    NfsFh3 file;
    uint64_t offset = 0;
    uint32_t count = 0;  // as asked; READ answers at most kReadTransferMax
};

enum StableHow : uint32_t { kUnstable = 0, kDataSync = 1, kFileSync = 2 };

struct WriteArgs {
    NfsFh3 file;
    uint64_t offset = 0;
    uint32_t stable = kUnstable;  // a stable_how; the decoder refuses others
    // The data where it lies in the call's record: it goes from there to the
    // file with no copy. Valid while the call runs.
    const uint8_t* data = nullptr;
    uint32_t length = 0;  // the data's length, equal to the count the call announced
};

enum CreateMode : uint32_t { kCreateUnchecked = 0, kCreateGuarded = 1, kCreateExclusive = 2 };

struct CreateArgs {
    DirOpArgs where;
    uint32_t mode = kCreateUnchecked;  // any value above kCreateExclusive acts as EXCLUSIVE
    Sattr3 attributes;      // UNCHECKED and GUARDED
    uint64_t verifier = 0;  // EXCLUSIVE
};

// MKDIR, and SYMLINK without its target.
struct MkDirArgs {
    DirOpArgs where;
    Sattr3 attributes;
};

struct SymlinkArgs {
    DirOpArgs where;
    Sattr3 attributes;
    NfsPath3 target;
};

struct RenameArgs {
    DirOpArgs from;
    DirOpArgs to;
};

struct LinkArgs {
    NfsFh3 file;
    DirOpArgs link;  // the folder and the new name
};

// READDIR and READDIRPLUS.
struct ReadDirArgs {
    NfsFh3 folder;
    uint64_t cookie = 0;
    uint64_t verifier = 0;
    // READDIR's count bounds the whole reply; READDIRPLUS's dircount bounds
    // the entries without their attributes and handles, maxcount the reply.
    uint32_t entryCount = UINT32_MAX;
    uint32_t replyCount = 0;
};

struct CommitArgs {
    NfsFh3 file;
    uint64_t offset = 0;  // offset and count are read; the whole file is forced
    uint32_t count = 0;
};

HandleArgs DecodeHandleArgs(net::XdrInput& input);
SetAttrArgs DecodeSetAttrArgs(net::XdrInput& input);
DirOpArgs DecodeDirOpArgs(net::XdrInput& input);  // LOOKUP, REMOVE, RMDIR
AccessArgs DecodeAccessArgs(net::XdrInput& input);
ReadArgs DecodeReadArgs(net::XdrInput& input);
// A count that is not the data's length, or an unknown stable_how, is a call
// that cannot be understood: DecodeFailure.
WriteArgs DecodeWriteArgs(net::XdrInput& input);
CreateArgs DecodeCreateArgs(net::XdrInput& input);
MkDirArgs DecodeMkDirArgs(net::XdrInput& input);
SymlinkArgs DecodeSymlinkArgs(net::XdrInput& input);
RenameArgs DecodeRenameArgs(net::XdrInput& input);
LinkArgs DecodeLinkArgs(net::XdrInput& input);
ReadDirArgs DecodeReadDirArgs(net::XdrInput& input);
ReadDirArgs DecodeReadDirPlusArgs(net::XdrInput& input);
CommitArgs DecodeCommitArgs(net::XdrInput& input);

}  // namespace vantry::nfs
