#include "nfs/nfs_procedures.h"

#include "nfs/disk_waits.h"

#include "nfs/nfs_call_order.h"
#include "platform/environment.h"
#include "platform/file_services.h"

namespace vantry::nfs {

namespace {

// Largest reply bodies of the procedures whose replies have a fixed size.
constexpr uint32_t kGetAttrReply = 4 + kFattr3Bytes;
constexpr uint32_t kSetAttrReply = 4 + kWccDataBytes;
// Status, the handle, then attributes twice: once for the object found and once for the folder
// searched.
constexpr uint32_t kLookupReply = 4 + kFileHandle3Bytes + 2 * kPostOpAttrBytes;
constexpr uint32_t kAccessReply = 4 + kPostOpAttrBytes + 4;
// After the attributes come six 64-bit totals and one 32-bit value, 6 * 8 + 4 = 52 bytes.
constexpr uint32_t kFsStatReply = 4 + kPostOpAttrBytes + 6 * 8 + 4;
constexpr uint32_t kFsInfoReply = 4 + kPostOpAttrBytes + 7 * 4 + 8 + 8 + 4;
constexpr uint32_t kPathConfReply = 4 + kPostOpAttrBytes + 6 * 4;
// The second 4 is the flag telling whether a handle follows; the size counts the handle as
// present, since this is an upper bound.
constexpr uint32_t kNewObjectReply = 4 + 4 + kFileHandle3Bytes + kPostOpAttrBytes + kWccDataBytes;
constexpr uint32_t kWriteReply = 4 + kWccDataBytes + 4 + 4 + 8;
constexpr uint32_t kMkNodReply = 4 + kWccDataBytes;
constexpr uint32_t kRemoveReply = 4 + kWccDataBytes;
constexpr uint32_t kRenameReply = 4 + 2 * kWccDataBytes;
constexpr uint32_t kLinkReply = 4 + kPostOpAttrBytes + kWccDataBytes;
constexpr uint32_t kCommitReply = 4 + kWccDataBytes + 8;

}  // namespace

using rpc::Steps;

// Each row stands at the index of its own number. The size after the steps is 0 for NULL, which
// has no body, and for READLINK, READ, READDIR and READDIRPLUS, whose replies vary in length. A
// new row needs its flags right: without kChangesNames or kMayResize, HandleCall lets it run
// beside other calls even where open items pin their names.
const rpc::ProcedureRow<NfsProcedures> NfsProcedures::kProcedures[kNfsProcedureCount] = {
    {0, "NULL", Steps<rpc::DecodeNoArguments, &NfsProcedures::Null, rpc::EncodeNoResult>, 0, 0, OrderFree},
    {1, "GETATTR", Steps<DecodeHandleArgs, &NfsProcedures::GetAttr, EncodeGetAttr>, kGetAttrReply,
     0, OrderByFirstHandle},
    {2, "SETATTR", Steps<DecodeSetAttrArgs, &NfsProcedures::SetAttr, EncodeWcc>, kSetAttrReply,
     kMayResize | kNotIdempotent, OrderByFirstHandle},
    {3, "LOOKUP", Steps<DecodeDirOpArgs, &NfsProcedures::Lookup, EncodeLookup>, kLookupReply,
     0, OrderByFirstHandle},
    {4, "ACCESS", Steps<DecodeAccessArgs, &NfsProcedures::Access, EncodeAccess>, kAccessReply,
     0, OrderByFirstHandle},
    {5, "READLINK", Steps<DecodeHandleArgs, &NfsProcedures::ReadLink, EncodeReadLink>, 0,
     0, OrderByFirstHandle},
    {6, "READ", Steps<DecodeReadArgs, &NfsProcedures::Read, EncodeRead>, 0, 0, OrderByFirstHandle},
    {7, "WRITE", Steps<DecodeWriteArgs, &NfsProcedures::Write, EncodeWrite>, kWriteReply,
     kNotIdempotent, OrderByFirstHandle},
    {8, "CREATE", Steps<DecodeCreateArgs, &NfsProcedures::Create, EncodeNewObject>, kNewObjectReply,
     kChangesNames | kNotIdempotent, OrderByFirstHandle},
    {9, "MKDIR", Steps<DecodeMkDirArgs, &NfsProcedures::MkDir, EncodeNewObject>, kNewObjectReply,
     kChangesNames | kNotIdempotent, OrderByFirstHandle},
    {10, "SYMLINK", Steps<DecodeSymlinkArgs, &NfsProcedures::Symlink, EncodeNewObject>, kNewObjectReply,
     kChangesNames | kNotIdempotent, OrderByFirstHandle},
    {11, "MKNOD", Steps<rpc::DecodeNoArguments, &NfsProcedures::MkNod, EncodeWcc>, kMkNodReply,
     kChangesNames | kNotIdempotent, OrderByFirstHandle},
    {12, "REMOVE", Steps<DecodeDirOpArgs, &NfsProcedures::Remove, EncodeWcc>, kRemoveReply,
     kChangesNames | kNotIdempotent, OrderByFirstHandle},
    {13, "RMDIR", Steps<DecodeDirOpArgs, &NfsProcedures::RmDir, EncodeWcc>, kRemoveReply,
     kChangesNames | kNotIdempotent, OrderByFirstHandle},
    {14, "RENAME", Steps<DecodeRenameArgs, &NfsProcedures::Rename, EncodeRename>, kRenameReply,
     kChangesNames | kNotIdempotent, OrderByBothFolders},
    {15, "LINK", Steps<DecodeLinkArgs, &NfsProcedures::Link, EncodeLink>, kLinkReply,
     kChangesNames | kNotIdempotent, OrderByFileAndFolder},
    {16, "READDIR", Steps<DecodeReadDirArgs, &NfsProcedures::ReadDir, EncodeReadDir>, 0,
     kTooSmallWhenCut, OrderByFirstHandle},
    {17, "READDIRPLUS", Steps<DecodeReadDirPlusArgs, &NfsProcedures::ReadDirPlus, EncodeReadDirPlus>, 0,
     kTooSmallWhenCut, OrderByFirstHandle},
    {18, "FSSTAT", Steps<DecodeHandleArgs, &NfsProcedures::FsStat, EncodeFsStat>, kFsStatReply,
     0, OrderByFirstHandle},
    {19, "FSINFO", Steps<DecodeHandleArgs, &NfsProcedures::FsInfo, EncodeFsInfo>, kFsInfoReply,
     0, OrderByFirstHandle},
    {20, "PATHCONF", Steps<DecodeHandleArgs, &NfsProcedures::PathConf, EncodePathConf>, kPathConfReply,
     0, OrderByFirstHandle},
    {21, "COMMIT", Steps<DecodeCommitArgs, &NfsProcedures::Commit, EncodeCommit>, kCommitReply,
     0, OrderByFirstHandle},
};

namespace {

// A reply that does not fit is replaced by the procedure's error reply.
uint32_t OverflowStatus(const rpc::ProcedureRow<NfsProcedures>& row) {
    // READDIR carries kTooSmallWhenCut and gets kNfsErrTooSmall; READ has no flags and gets
    // kNfsErrIo.
    return (row.flags & kTooSmallWhenCut) != 0 ? kNfsErrTooSmall : kNfsErrIo;
}

}  // namespace

// Refused rows trace "NOIMP"; every call's line ends with its status.
const rpc::ProcedureTable<NfsProcedures> NfsProcedures::kTable{NfsProcedures::kProcedures, false, NfsStatusName,
                                                                OverflowStatus};

const rpc::ProcedureRow<NfsProcedures>* NfsProcedures::RowOf(uint32_t procedure) {
    return rpc::FindRow(kTable, procedure);
}

// items_ receives this object as its tracer while it is still being built; its constructor only
// binds the reference and traces nothing.
NfsProcedures::NfsProcedures(NfsContext context, OwnerIds owner, OpenStreamLimits streamLimits,
                             NamespaceRules rules)
    : context_(context), owner_(owner), rules_(rules), items_(context.files, context.shares, owner, *this), streams_(streamLimits) {}

int32_t NfsProcedures::HandleCall(net::XdrInput& input, net::XdrOutput& output, const rpc::CallInfo& call) {
    // The local time costs a time-zone lookup: read it only for a trace line.
    if (TraceOn()) {
        const platform::TimeOfDay now = platform::LocalTimeOfDay();
        Trace("[%02d:%02d:%02d] NFS ", now.hour, now.minute, now.second);
    }
    // While the procedure acts, no item it reaches can be unshared.
    const std::shared_lock<platform::FairSharedMutex> hold = context_.shares.HoldForCall();
    // Its flushes let other calls past a waiting Unshare or Stop (disk_waits.h).
    const CallGateOfThread gateOfCall(hold.mutex());
    const rpc::ProcedureRow<NfsProcedures>* row = RowOf(call.procedure);
    const uint32_t flags = row != nullptr ? row->flags : 0;
    const bool changesNames = (flags & kChangesNames) != 0;
    // Where an open item keeps its name (Windows), a call of another
    // connection that has a file open or a folder pinned would make a rename,
    // a removal or a size change fail: there those run alone among NFS calls.
    std::shared_lock<platform::FairSharedMutex> beside;
    std::unique_lock<platform::FairSharedMutex> alone;
    if (pinnedNames_) {
        if ((flags & (kChangesNames | kMayResize)) != 0) alone = std::unique_lock(namesGate_);
        else beside = std::shared_lock(namesGate_);
    }
    if (changesNames) listings_.Clear();
    rpc::RpcCall context{input, output, call};
    const int32_t result = rpc::DispatchProcedure(*this, kTable, row, context);
    if (changesNames) listings_.Clear();
    return result;
}

}  // namespace vantry::nfs
