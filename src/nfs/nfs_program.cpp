#include "nfs/nfs_program.h"

#include "platform/environment.h"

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

const rpc::ProcedureRow<CVRXCmd> CVRXCmd::kProcedures[kNfsProcedureCount] = {
    {0, "NULL", &CVRXCmd::Null},
    {1, "GETATTR", &CVRXCmd::GetAttr, kGetAttrReply},
    {2, "SETATTR", &CVRXCmd::SetAttr, kSetAttrReply},
    {3, "LOOKUP", &CVRXCmd::Lookup, kLookupReply},
    {4, "ACCESS", &CVRXCmd::Access, kAccessReply},
    {5, "READLINK", &CVRXCmd::ReadLink},
    {6, "READ", &CVRXCmd::Read},
    {7, "WRITE", &CVRXCmd::Write, kWriteReply},
    {8, "CREATE", &CVRXCmd::Create, kNewObjectReply},
    {9, "MKDIR", &CVRXCmd::MkDir, kNewObjectReply},
    {10, "SYMLINK", &CVRXCmd::Symlink, kNewObjectReply},
    {11, "MKNOD", &CVRXCmd::MkNod, kMkNodReply},
    {12, "REMOVE", &CVRXCmd::Remove, kRemoveReply},
    {13, "RMDIR", &CVRXCmd::RmDir, kRemoveReply},
    {14, "RENAME", &CVRXCmd::Rename, kRenameReply},
    {15, "LINK", &CVRXCmd::Link, kLinkReply},
    {16, "READDIR", &CVRXCmd::ReadDir},
    {17, "READDIRPLUS", &CVRXCmd::ReadDirPlus},
    {18, "FSSTAT", &CVRXCmd::FsStat, kFsStatReply},
    {19, "FSINFO", &CVRXCmd::FsInfo, kFsInfoReply},
    {20, "PATHCONF", &CVRXCmd::PathConf, kPathConfReply},
    {21, "COMMIT", &CVRXCmd::Commit, kCommitReply},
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
uint32_t AnswerOverflow(rpc::IVRXOutputBuffer& output, uint32_t bodyStart, uint32_t procedure) {
    output.DiscardFrom(bodyStart);
    const uint32_t status = OverflowStatus(procedure);
    output.WriteUInt32(status);
    for (uint8_t i = 0; i < kFailureBodyWords[procedure]; ++i) output.WriteUInt32(0);
    return status;
}

}  // namespace

// Refused rows trace "NOIMP"; every call's line ends with its status.
const rpc::ProcedureTable<CVRXCmd> CVRXCmd::kTable{CVRXCmd::kProcedures, false, NfsStatusName, AnswerOverflow};

CVRXCmd::CVRXCmd(NfsContext context, OwnerIds owner, OpenStreamLimits streamLimits)
    : context_(context), owner_(owner), items_(context.files, context.shares, owner, *this), streams_(streamLimits) {}

int32_t CVRXCmd::HandleCall(rpc::IInStream& input, rpc::IVRXOutputBuffer& output, const rpc::CallInfo& call) {
    // The local time costs a time-zone lookup: read it only for a trace line.
    if (TraceOn()) {
        const platform::TimeOfDay now = platform::LocalTimeOfDay();
        Trace("[%02d:%02d:%02d] NFS ", now.hour, now.minute, now.second);
    }
    // While the procedure acts, no item it reaches can be unshared.
    const std::shared_lock<std::shared_mutex> hold = context_.shares.HoldForCall();
    // CREATE to LINK change names: no kept listing may pin a folder they
    // change (Windows keeps a listed folder from being removed or renamed).
    if (call.procedure >= 8 && call.procedure <= 15) listings_.Clear();
    rpc::RpcCall context{input, output, call};
    return rpc::DispatchProcedure(*this, kTable, context);
}

}  // namespace vantry::nfs
