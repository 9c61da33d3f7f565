/*
 * Sends version 3 calls to a handler made on demand. Once ready_ is set, calls reach it without
 * locking; until then handlerLock_ lets one call make it. Call order comes from procedure and
 * arguments alone, without the handler.
 */
#include "nfs/nfs_program.h"

#include <mutex>
#include "nfs/nfs_call_order.h"

namespace vantry::nfs {

int32_t NfsProgram::HandleCall(net::XdrInput& input, net::XdrOutput& output,
                                const rpc::CallInfo& call) {
    if (call.version != 3) {
        Trace("Client requested NFS version %u which isn't supported.\n", call.version);
        return rpc::kCallProcUnavail;
    }
    rpc::RpcProgram* handler = ready_.load(std::memory_order_acquire);
    if (handler == nullptr) {
        // The first calls of several connections may arrive at once: one makes it.
        std::lock_guard made(handlerLock_);
        if (!handler_) {
            handler_ = makeHandler_(owner_);
            if (!handler_) return rpc::kCallProcUnavail;
            handler_->SetTrace(TraceOn());
            // Published only after its trace is set, since calls that see the pointer skip the
            // lock.
            ready_.store(handler_.get(), std::memory_order_release);
        }
        handler = handler_.get();
    }
    return handler->HandleCall(input, output, call);
}

net::CallOrder NfsProgram::OrderOf(net::XdrInput& arguments, const rpc::CallInfo& call) {
    // Other versions are refused at once.
    if (call.version != 3) return net::CallOrder::Serial();
    return NfsCallOrder(call.procedure, arguments);
}

void NfsProgram::SetTrace(bool on) {
    // Set before locking: a handler already made is switched below, and one made later reads the
    // new flag.
    RpcProgram::SetTrace(on);
    std::lock_guard made(handlerLock_);
    if (handler_) handler_->SetTrace(on);
}

}  // namespace vantry::nfs
