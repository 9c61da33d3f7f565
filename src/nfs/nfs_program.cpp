#include "nfs/nfs_program.h"

#include "nfs/nfs_call_order.h"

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

net::CallOrder NfsProgram::OrderOf(net::XdrInput& arguments, const rpc::CallInfo& call) {
    // Other versions are refused at once.
    if (call.version != 3) return net::CallOrder::Serial();
    return NfsCallOrder(call.procedure, arguments);
}

void NfsProgram::SetTrace(bool on) {
    trace_ = on;
    if (handler_) handler_->SetTrace(on);
}

}  // namespace vantry::nfs
