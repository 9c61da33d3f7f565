#include "rpc/portmap_program.h"

#include "rpc/program_numbers.h"

namespace vantry::rpc {

namespace {
constexpr uint32_t kTcp = 6;
constexpr uint32_t kDumpReplyBytes = kDumpRows * 5 * 4 + 4;  // each row: "more", then four words; the end

// The program, then version, protocol and port, which are not asked.
GetPortArgs DecodeGetPort(net::XdrInput& input) {
    GetPortArgs args;
    args.whole = input.ReadUInt32(&args.program) == 4;
    input.Skip(12);
    return args;
}

void EncodeGetPort(net::XdrOutput& output, const GetPortResult& result) { output.WriteUInt32(result.port); }

void EncodeDump(net::XdrOutput& output, const DumpResult& result) {
    for (const auto& row : result.rows) {
        output.WriteUInt32(1);
        for (uint32_t word : row) output.WriteUInt32(word);
    }
    output.WriteUInt32(0);
}
}  // namespace

const ProcedureRow<PortmapProgram> PortmapProgram::kProcedures[6] = {
    {0, "NULL", Steps<DecodeNoArguments, &PortmapProgram::Null, EncodeNoResult>},
    {1, "SET - NOIMP", {}},
    {2, "UNSET - NOIMP", {}},
    {3, "GETPORT", Steps<DecodeGetPort, &PortmapProgram::GetPort, EncodeGetPort>, 4},
    {4, "DUMP", Steps<DecodeNoArguments, &PortmapProgram::Dump, EncodeDump>, kDumpReplyBytes},
    {5, "CALLIT - NOIMP", {}},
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

// Answers by program alone, whatever version or protocol is asked for.
GetPortResult PortmapProgram::GetPort(const GetPortArgs& args) {
    GetPortResult result;
    result.port = args.whole ? Port(args.program) : 0;
    Trace(" %d %d", int(args.program), int(result.port));
    return result;
}

// Only what is served is listed: TCP. A client told of a UDP port would
// try it and wait for answers that never come.
DumpResult PortmapProgram::Dump(const NoArguments&) {
    return DumpResult{0,
                      {
                          {kPortmapProgram, 2, kTcp, Port(kPortmapProgram)},
                          {kNfsProgram, 3, kTcp, Port(kNfsProgram)},
                          {kMountProgram, 3, kTcp, Port(kMountProgram)},
                      }};
}

}  // namespace vantry::rpc
