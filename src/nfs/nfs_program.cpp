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
    {"READLINK", nullptr},
    {"READ", nullptr},
    {"WRITE", nullptr},
    {"CREATE", nullptr},
    {"MKDIR", nullptr},
    {"SYMLINK", nullptr},
    {"MKNOD", nullptr},
    {"REMOVE", nullptr},
    {"RMDIR", nullptr},
    {"RENAME", nullptr},
    {"LINK", nullptr},
    {"READDIR", &CVRXCmd::ReadDir},
    {"READDIRPLUS", &CVRXCmd::ReadDirPlus},
    {"FSSTAT", &CVRXCmd::FsStat},
    {"FSINFO", &CVRXCmd::FsInfo},
    {"PATHCONF", &CVRXCmd::PathConf},
    {"COMMIT", nullptr},
};

CVRXCmd::CVRXCmd(NfsContext context, OwnerIds owner)
    : context_(context), owner_(owner), items_(context.files, context.shares, owner, *this) {}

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
    try {
        status = (this->*procedure.handler)();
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
