/*
 * Answers portmapper calls from a small table of ports indexed by program number. HandleCall
 * checks the version, then the procedure number, and dispatches through kProcedures; GetPort and
 * Dump both look ports up with Port. The table entries are atomic, so SetPort may run while calls
 * are being answered.
 */
#include "rpc/portmap.h"

#include "rpc/rpc_server.h"

namespace vantry::rpc {

namespace {
constexpr uint32_t kTcp = 6;
constexpr uint32_t kUdp = 17;
constexpr uint32_t kNfsProgram = 100003;
constexpr uint32_t kMountProgram = 100005;
}  // namespace

// The index is the procedure number on the wire, so the order is fixed; an entry without a handler
// is refused by HandleCall.
const CVRXPMCmd::Procedure CVRXPMCmd::kProcedures[6] = {
    {"NULL", &CVRXPMCmd::Null},
    {"SET - NOIMP", nullptr},
    {"UNSET - NOIMP", nullptr},
    {"GETPORT", &CVRXPMCmd::GetPort},
    {"DUMP", &CVRXPMCmd::Dump},
    {"CALLIT - NOIMP", nullptr},
};

void CVRXPMCmd::SetPort(uint32_t program, uint32_t port) {
    // The subtraction is unsigned: a program below the first wraps to a huge number and fails the
    // same test as one past the end. Programs outside the table are ignored.
    if (program - kFirstProgram < portTable_.size()) portTable_[program - kFirstProgram].store(port);
}

uint32_t CVRXPMCmd::Port(uint32_t program) const {
    return program - kFirstProgram < portTable_.size() ? portTable_[program - kFirstProgram].load() : 0;
}

int32_t CVRXPMCmd::HandleCall(IInStream& input, IVRXOutputBuffer& output, const CallInfo& call) {
    Trace("PORTMAP ");
    if (call.version != 2) {
        Trace("version %u\n", call.version);
        return kCallProgMismatch;
    }
    // Guards the table index below, as the number comes from the client.
    if (call.procedure >= std::size(kProcedures)) {
        Trace("NOIMP");
        Trace("\n");
        return kCallProcUnavail;
    }
    const Procedure& procedure = kProcedures[call.procedure];
    Trace("%s", procedure.traceName);
    int32_t result = kCallHandled;
    if (procedure.handler != nullptr)
        (this->*procedure.handler)(input, output);
    else
        result = kCallProcUnavail;
    Trace("\n");
    return result;
}

// Answers by program alone, whatever version or protocol is asked for. A
// program number that cannot be read whole has no port.
void CVRXPMCmd::GetPort(IInStream& input, IVRXOutputBuffer& output) {
    uint32_t program = 0;
    bool whole = input.ReadUInt32(&program) == 4;
    // Passes over the version, protocol and port words, 4 bytes each, so the whole argument is
    // consumed.
    input.Skip(12);
    uint32_t port = whole ? Port(program) : 0;
    Trace(" %d %d", int(program), int(port));
    output.WriteUInt32(port);
}

// UDP rows are listed for clients that expect them, though only TCP is served.
void CVRXPMCmd::Dump(IInStream&, IVRXOutputBuffer& output) {
    // Each port is read once, so its TCP and UDP rows agree even if SetPort runs meanwhile.
    const uint32_t portmap = Port(kFirstProgram), nfs = Port(kNfsProgram), mount = Port(kMountProgram);
    const uint32_t rows[6][4] = {
        {kFirstProgram, 2, kTcp, portmap}, {kFirstProgram, 2, kUdp, portmap},
        {kNfsProgram, 3, kTcp, nfs},       {kNfsProgram, 3, kUdp, nfs},
        {kMountProgram, 3, kTcp, mount},   {kMountProgram, 3, kUdp, mount},
    };
    for (const auto& row : rows) {
        // The list is XDR optional data: 1 announces another row, and the final 0 ends the list.
        output.WriteUInt32(1);
        for (uint32_t word : row) output.WriteUInt32(word);
    }
    output.WriteUInt32(0);
}

}  // namespace vantry::rpc
