// The NFS program's entry: admits only version 3 and hands calls to the
// procedure handler, made on the first version-3 call.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "rpc/rpc_program.h"

namespace vantry::nfs {

struct OwnerIds {
    uint32_t uid = 0;
    uint32_t gid = 0;
};

// The NFS program as the RPC server sees it: the version check in front of NfsProcedures.
class NfsProgram final : public rpc::RpcProgram {
public:
    using HandlerFactory = std::function<std::unique_ptr<rpc::RpcProgram>(OwnerIds)>;
    explicit NfsProgram(HandlerFactory makeHandler) : makeHandler_(std::move(makeHandler)) {}

    int32_t HandleCall(net::XdrInput& input, net::XdrOutput& output,
                       const rpc::CallInfo& call) override;
    net::CallOrder OrderOf(net::XdrInput& arguments, const rpc::CallInfo& call) override;
    void SetTrace(bool on) override;
    void SetOwnerIds(OwnerIds owner) {
        std::lock_guard made(handlerLock_);
        owner_ = owner;
    }

private:
    HandlerFactory makeHandler_;
    std::mutex handlerLock_;  // making the handler, its owner ids, switching its trace
    OwnerIds owner_;
    std::unique_ptr<rpc::RpcProgram> handler_;
    std::atomic<rpc::RpcProgram*> ready_{nullptr};  // handler_, once made
};

}  // namespace vantry::nfs
