// Decodes each ONC RPC call header, dispatches the call to the program in
// its slot under the one process-wide dispatch lock, and sends the framed
// reply once the lock is released.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "net/connection.h"
#include "platform/threads.h"
#include "rpc/program_numbers.h"
#include "rpc/rpc_program.h"

namespace vantry::rpc {

enum AcceptStatus : uint32_t {
    kAcceptSuccess = 0,
    kAcceptProgUnavail = 1,
    kAcceptProgMismatch = 2,
    kAcceptProcUnavail = 3,
    kAcceptGarbageArgs = 4,
    kAcceptSystemErr = 5,
};

// The RPC server: reads each call's header and hands the call to its program.
class RpcServer final : public net::RecordHandler {
public:
    int32_t OnData(net::Connection& connection) override;
    // Asks the call's program; what is not a whole call is ordered serial.
    net::CallOrder OrderOf(net::XdrInput& record) override;

    // Slot i serves program kFirstProgram + i; none empties it.
    void SetProgram(uint32_t slot, RpcProgram* program);
    RpcProgram* Program(uint32_t slot) const;

    // Every call is handled inside this lock; other subsystems take it to
    // change what calls read (Stop empties the share tables under it).
    platform::Mutex& DispatchLock() { return dispatchLock_; }

private:
    // Patches the record mark of the reply in the output buffer, releases the
    // dispatch lock and sends the reply.
    void FrameAndSend(net::Connection& connection, uint32_t markPosition,
                      std::unique_lock<platform::Mutex>& dispatch);

    std::array<std::atomic<RpcProgram*>, kProgramSlots> programs_{};
    platform::Mutex dispatchLock_;
};

}  // namespace vantry::rpc
