#include "rpc/portmap_program.h"

#include "rpc/rpc_server.h"

namespace vantry::rpc {

namespace {
constexpr uint32_t kTcp = 6;
constexpr uint32_t kUdp = 17;
constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kMountProgram = 100005;
constexpr uint32_t kDumpRows = 6;
constexpr uint32_t kDumpReplyBytes = kDumpRows * 5 * 4 + 4;  // each row: "more", then four words; the end
}  // namespace

const ProcedureRow<PortmapProgram> PortmapProgram::kProcedures[6] = {
    {0, "NULL", &PortmapProgram::Null},
    {1, "SET - NOIMP", nullptr},
    {2, "UNSET - NOIMP", nullptr},
    {3, "GETPORT", &PortmapProgram::GetPort, 4},
    {4, "DUMP", &PortmapProgram::Dump, kDumpReplyBytes},
    {5, "CALLIT - NOIMP", nullptr},
};

const ProcedureTable<PortmapProgram> PortmapProgram::kTable{PortmapProgram::kProcedures};

void PortmapProgram::SetPort(uint32_t program, uint32_t port) {
    if (program - kFirstProgram < portTable_.size()) portTable_[program - kFirstProgram].store(port);
}

uint32_t PortmapProgram::Port(uint32_t program) const {
    return program - kFirstProgram < portTable_.size() ? portTable_[program - kFirstProgram].load() : 0;
}

int32_t PortmapProgram::HandleCall(net::XdrInput& input, net::XdrOutput& output, const CallInfo& call) {
    Trace("PORTMAP ");
    if (call.version != 2) {
        Trace("version %u\n", call.version);
        return kCallProgMismatch;
    }
    RpcCall context{input, output, call};
    return DispatchProcedure(*this, kTable, context);
}

// Answers by program alone, whatever version or protocol is asked for. A
// program number that cannot be read whole has no port.
uint32_t PortmapProgram::GetPort(RpcCall& call) {
    uint32_t program = 0;
    bool whole = call.input.ReadUInt32(&program) == 4;
    call.input.Skip(12);
    uint32_t port = whole ? Port(program) : 0;
    Trace(" %d %d", int(program), int(port));
    call.output.WriteUInt32(port);
    return 0;
}

// UDP rows are listed for clients that expect them, though only TCP is served.
uint32_t PortmapProgram::Dump(RpcCall& call) {
    const uint32_t portmap = Port(kFirstProgram), nfs = Port(kNfsProgram), mount = Port(kMountProgram);
    const uint32_t rows[kDumpRows][4] = {
        {kFirstProgram, 2, kTcp, portmap}, {kFirstProgram, 2, kUdp, portmap},
        {kNfsProgram, 3, kTcp, nfs},       {kNfsProgram, 3, kUdp, nfs},
        {kMountProgram, 3, kTcp, mount},   {kMountProgram, 3, kUdp, mount},
    };
    for (const auto& row : rows) {
        call.output.WriteUInt32(1);
        for (uint32_t word : row) call.output.WriteUInt32(word);
    }
    call.output.WriteUInt32(0);
    return 0;
}

}  // namespace vantry::rpc
