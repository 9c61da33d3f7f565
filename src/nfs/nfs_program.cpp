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

}  // namespace

const rpc::ProcedureRow<CVRXCmd> CVRXCmd::kProcedures[kNfsProcedureCount] = {
    {0, "NULL", &CVRXCmd::Null},
    {1, "GETATTR", &CVRXCmd::GetAttr, kGetAttrReply},
    {2, "SETATTR", &CVRXCmd::SetAttr, kSetAttrReply},
    {3, "LOOKUP", &CVRXCmd::Lookup, kLookupReply},
    {4, "ACCESS", &CVRXCmd::Access, kAccessReply},
    {5, "READLINK", nullptr},
    {6, "READ", nullptr},
    {7, "WRITE", nullptr},
    {8, "CREATE", nullptr},
    {9, "MKDIR", nullptr},
    {10, "SYMLINK", nullptr},
    {11, "MKNOD", nullptr},
    {12, "REMOVE", nullptr},
    {13, "RMDIR", nullptr},
    {14, "RENAME", nullptr},
    {15, "LINK", nullptr},
    {16, "READDIR", &CVRXCmd::ReadDir},
    {17, "READDIRPLUS", &CVRXCmd::ReadDirPlus},
    {18, "FSSTAT", &CVRXCmd::FsStat, kFsStatReply},
    {19, "FSINFO", &CVRXCmd::FsInfo, kFsInfoReply},
    {20, "PATHCONF", &CVRXCmd::PathConf, kPathConfReply},
    {21, "COMMIT", nullptr},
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

CVRXCmd::CVRXCmd(NfsContext context, OwnerIds owner)
    : context_(context), owner_(owner), items_(context.files, context.shares, owner, *this) {}

int32_t CVRXCmd::HandleCall(rpc::IInStream& input, rpc::IVRXOutputBuffer& output, const rpc::CallInfo& call) {
    platform::TimeOfDay now = platform::LocalTimeOfDay();
    Trace("[%02d:%02d:%02d] NFS ", now.hour, now.minute, now.second);
    // While the procedure acts, no item it reaches can be unshared.
    const std::shared_lock<std::shared_mutex> hold = context_.shares.HoldForCall();
    rpc::RpcCall context{input, output, call};
    return rpc::DispatchProcedure(*this, kTable, context);
}

}  // namespace vantry::nfs
