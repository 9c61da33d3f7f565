#include "rpc/portmap_program.h"

#include "rpc/program_numbers.h"

namespace vantry::rpc {

namespace {
constexpr uint32_t kTcp = 6;
constexpr uint32_t kDumpRows = 3;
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
    if (SlotOf(program) < portTable_.size()) portTable_[SlotOf(program)].store(port);
}

uint32_t PortmapProgram::Port(uint32_t program) const {
    return SlotOf(program) < portTable_.size() ? portTable_[SlotOf(program)].load() : 0;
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

// Only what is served is listed: TCP. A client told of a UDP port would
// try it and wait for answers that never come.
uint32_t PortmapProgram::Dump(RpcCall& call) {
    const uint32_t rows[kDumpRows][4] = {
        {kPortmapProgram, 2, kTcp, Port(kPortmapProgram)},
        {kNfsProgram, 3, kTcp, Port(kNfsProgram)},
        {kMountProgram, 3, kTcp, Port(kMountProgram)},
    };
    for (const auto& row : rows) {
        call.output.WriteUInt32(1);
        for (uint32_t word : row) call.output.WriteUInt32(word);
    }
    call.output.WriteUInt32(0);
    return 0;
}

}  // namespace vantry::rpc
