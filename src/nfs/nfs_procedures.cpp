#include "nfs/nfs_procedures.h"

#include "platform/environment.h"
#include "platform/file_services.h"

namespace vantry::nfs {

namespace {

// Largest reply bodies of the procedures whose replies have a fixed size.
constexpr uint32_t kGetAttrReply = 4 + kFattr3Bytes;
constexpr uint32_t kSetAttrReply = 4 + kWccDataBytes;
constexpr uint32_t kLookupReply = 4 + kFileHandle3Bytes + 2 * kPostOpAttrBytes;
constexpr uint32_t kAccessReply = 4 + kPostOpAttrBytes + 4;
constexpr uint32_t kFsStatReply = 4 + kPostOpAttrBytes + 6 * 8 + 4;
constexpr uint32_t kFsInfoReply = 4 + kPostOpAttrBytes + 7 * 4 + 8 + 8 + 4;
constexpr uint32_t kPathConfReply = 4 + kPostOpAttrBytes + 6 * 4;
constexpr uint32_t kNewObjectReply = 4 + 4 + kFileHandle3Bytes + kPostOpAttrBytes + kWccDataBytes;
constexpr uint32_t kWriteReply = 4 + kWccDataBytes + 4 + 4 + 8;
constexpr uint32_t kMkNodReply = 4 + kWccDataBytes;
constexpr uint32_t kRemoveReply = 4 + kWccDataBytes;
constexpr uint32_t kRenameReply = 4 + 2 * kWccDataBytes;
constexpr uint32_t kLinkReply = 4 + kPostOpAttrBytes + kWccDataBytes;
constexpr uint32_t kCommitReply = 4 + kWccDataBytes + 8;

}  // namespace

const rpc::ProcedureRow<NfsProcedures> NfsProcedures::kProcedures[kNfsProcedureCount] = {
    {0, "NULL", &NfsProcedures::Null},
    {1, "GETATTR", &NfsProcedures::GetAttr, kGetAttrReply},
    {2, "SETATTR", &NfsProcedures::SetAttr, kSetAttrReply},
    {3, "LOOKUP", &NfsProcedures::Lookup, kLookupReply},
    {4, "ACCESS", &NfsProcedures::Access, kAccessReply},
    {5, "READLINK", &NfsProcedures::ReadLink},
    {6, "READ", &NfsProcedures::Read},
    {7, "WRITE", &NfsProcedures::Write, kWriteReply},
    {8, "CREATE", &NfsProcedures::Create, kNewObjectReply},
    {9, "MKDIR", &NfsProcedures::MkDir, kNewObjectReply},
    {10, "SYMLINK", &NfsProcedures::Symlink, kNewObjectReply},
    {11, "MKNOD", &NfsProcedures::MkNod, kMkNodReply},
    {12, "REMOVE", &NfsProcedures::Remove, kRemoveReply},
    {13, "RMDIR", &NfsProcedures::RmDir, kRemoveReply},
    {14, "RENAME", &NfsProcedures::Rename, kRenameReply},
    {15, "LINK", &NfsProcedures::Link, kLinkReply},
    {16, "READDIR", &NfsProcedures::ReadDir},
    {17, "READDIRPLUS", &NfsProcedures::ReadDirPlus},
    {18, "FSSTAT", &NfsProcedures::FsStat, kFsStatReply},
    {19, "FSINFO", &NfsProcedures::FsInfo, kFsInfoReply},
    {20, "PATHCONF", &NfsProcedures::PathConf, kPathConfReply},
    {21, "COMMIT", &NfsProcedures::Commit, kCommitReply},
};

namespace {

// Words of the failure body after the status (RFC 1813), each an absent
// post_op_attr or pre_op_attr: the error reply a procedure gives when its
// reply does not fit.
constexpr uint8_t kFailureBodyWords[kNfsProcedureCount] = {
    0, 0, 2, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 4, 3, 1, 1, 1, 1, 1, 2,
};

uint32_t OverflowStatus(uint32_t procedure) {
    return procedure == 16 || procedure == 17 ? kNfsErrTooSmall : kNfsErrIo;  // READDIR, READDIRPLUS
}

// Replaces a reply that did not fit by the procedure's error reply.
uint32_t AnswerOverflow(net::XdrOutput& output, uint32_t bodyStart, uint32_t procedure) {
    output.DiscardFrom(bodyStart);
    const uint32_t status = OverflowStatus(procedure);
    output.WriteUInt32(status);
    for (uint8_t i = 0; i < kFailureBodyWords[procedure]; ++i) output.WriteUInt32(0);
    return status;
}

}  // namespace

// Refused rows trace "NOIMP"; every call's line ends with its status.
const rpc::ProcedureTable<NfsProcedures> NfsProcedures::kTable{NfsProcedures::kProcedures, false, NfsStatusName, AnswerOverflow};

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
    // CREATE to LINK change names: no kept listing may pin a folder they
    // change (Windows keeps a listed folder from being removed or renamed),
    // and none read while they ran is kept for a next page.
    const bool changesNames = call.procedure >= 8 && call.procedure <= 15;
    // Where an open item keeps its name (Windows), a call of another
    // connection that has a file open or a folder pinned would make a rename,
    // a removal or a size change fail: there those run alone among NFS calls.
    std::shared_lock<platform::FairSharedMutex> beside;
    std::unique_lock<platform::FairSharedMutex> alone;
    if (pinnedNames_) {
        if (changesNames || call.procedure == 2) alone = std::unique_lock(namesGate_);  // SETATTR may resize
        else beside = std::shared_lock(namesGate_);
    }
    if (changesNames) listings_.Clear();
    rpc::RpcCall context{input, output, call};
    const int32_t result = rpc::DispatchProcedure(*this, kTable, context);
    if (changesNames) listings_.Clear();
    return result;
}

}  // namespace vantry::nfs
