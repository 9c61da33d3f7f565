#include "nfs/nfs_program.h"

#include <exception>
#include <stdexcept>

#include "platform/environment.h"

namespace vantry::nfs {

const CVRXCmd::Procedure CVRXCmd::kProcedures[kNfsProcedureCount] = {
    {"NULL", &CVRXCmd::Null},
    {"GETATTR", &CVRXCmd::GetAttr},
    {"SETATTR", &CVRXCmd::SetAttr},
    {"LOOKUP", &CVRXCmd::Lookup},
    {"ACCESS", &CVRXCmd::Access},
    {"READLINK", &CVRXCmd::ReadLink},
    {"READ", &CVRXCmd::Read},
    {"WRITE", &CVRXCmd::Write},
    {"CREATE", &CVRXCmd::Create},
    {"MKDIR", &CVRXCmd::MkDir},
    {"SYMLINK", &CVRXCmd::Symlink},
    {"MKNOD", &CVRXCmd::MkNod},
    {"REMOVE", &CVRXCmd::Remove},
    {"RMDIR", &CVRXCmd::RmDir},
    {"RENAME", &CVRXCmd::Rename},
    {"LINK", &CVRXCmd::Link},
    {"READDIR", &CVRXCmd::ReadDir},
    {"READDIRPLUS", &CVRXCmd::ReadDirPlus},
    {"FSSTAT", &CVRXCmd::FsStat},
    {"FSINFO", &CVRXCmd::FsInfo},
    {"PATHCONF", &CVRXCmd::PathConf},
    {"COMMIT", &CVRXCmd::Commit},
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

CVRXCmd::CVRXCmd(NfsContext context, OwnerIds owner, OpenStreamLimits streamLimits)
    : context_(context), owner_(owner), items_(context.files, context.shares, owner, *this), streams_(streamLimits) {}

int32_t CVRXCmd::HandleCall(rpc::IInStream& input, rpc::IVRXOutputBuffer& output, const rpc::CallInfo& call) {
    platform::TimeOfDay now = platform::LocalTimeOfDay();
    Trace("[%02d:%02d:%02d] NFS ", now.hour, now.minute, now.second);
    if (call.procedure >= kNfsProcedureCount || kProcedures[call.procedure].handler == nullptr) {
        Trace("NOIMP");
        Trace("\n");
        return rpc::kCallProcUnavail;
    }
    const Procedure& procedure = kProcedures[call.procedure];
    input_ = &input;
    output_ = &output;
    call_ = &call;
    int32_t result = rpc::kCallHandled;
    uint32_t status = 0;
    Trace("%s", procedure.traceName);
    const uint32_t bodyStart = output.Tell();
    // While the procedure acts, no item it reaches can be unshared.
    const std::shared_lock<std::shared_mutex> hold = context_.shares.HoldForCall();
    try {
        status = (this->*procedure.handler)();
        if (output.Overflowed()) status = AnswerOverflow(output, bodyStart, call.procedure);
    } catch (const std::runtime_error& error) {
        result = rpc::kCallGarbageArgs;
        Trace("Runtime error: %s", error.what());
    } catch (const std::exception& error) {
        result = rpc::kCallGarbageArgs;
        Trace("Exception: %s", error.what());
    } catch (...) {
        result = rpc::kCallGarbageArgs;
        Trace("Unknown failure: Possible memory corruption");
    }
    Trace(" ");
    if (const char* name = result == rpc::kCallHandled ? NfsStatusName(status) : nullptr) Trace("%s", name);
    Trace("\n");
    input_ = nullptr;
    output_ = nullptr;
    call_ = nullptr;
    return result;
}

}  // namespace vantry::nfs
