#include "nfs/nfs_program.h"

namespace vantry::nfs {

int32_t NfsProgram::HandleCall(net::XdrInput& input, net::XdrOutput& output,
                                const rpc::CallInfo& call) {
    if (call.version != 3) {
        Trace("Client requested NFS version %u which isn't supported.\n", call.version);
        return rpc::kCallProcUnavail;
    }
    if (!handler_) {
        handler_ = makeHandler_(owner_);
        if (!handler_) return rpc::kCallProcUnavail;
        handler_->SetTrace(trace_);
    }
    return handler_->HandleCall(input, output, call);
}

void NfsProgram::SetTrace(bool on) {
    trace_ = on;
    if (handler_) handler_->SetTrace(on);
}

}  // namespace vantry::nfs
