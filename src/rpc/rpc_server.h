// Decodes each ONC RPC call header, dispatches the call to the program in
// its slot and sends the framed reply. Calls of different connections run at
// once: the server itself holds no lock; each program guards what it keeps
// (see docs/decisions/parallel-calls.md).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "net/connection.h"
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

private:
    // Patches the record mark of the reply in the output buffer and sends the reply.
    void FrameAndSend(net::Connection& connection, uint32_t markPosition);

    std::array<std::atomic<RpcProgram*>, kProgramSlots> programs_{};
};

}  // namespace vantry::rpc
