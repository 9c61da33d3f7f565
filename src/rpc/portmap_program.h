// PORTMAP version 2: GETPORT and DUMP answer from one port table, which
// Start fills with the ports it opened. Registration and indirect calls are
// refused.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "rpc/procedure_table.h"
#include "rpc/program_numbers.h"

namespace vantry::rpc {

// GETPORT's mapping: only the program counts.
struct GetPortArgs {
    bool whole = false;  // a program number that cannot be read whole has no port
    uint32_t program = 0;
};
struct GetPortResult {
    uint32_t status = 0;
    uint32_t port = 0;
};

// The mappings DUMP lists: program, version, protocol, port.
constexpr uint32_t kDumpRows = 3;
struct DumpResult {
    uint32_t status = 0;
    uint32_t rows[kDumpRows][4] = {};
};

// The PORTMAP program (kPortmapProgram). The port table is its only state; calls share it.
class PortmapProgram final : public RpcProgram {
public:
    int32_t HandleCall(net::XdrInput& input, net::XdrOutput& output, const CallInfo& call) override;

    // Only version 2 is served: the RPCBIND versions 3 and 4 take other
    // arguments and results, and their clients fall back to 2 on a mismatch.
    VersionRange SupportedVersions() const override { return {2, 2}; }

    // Entry i is the port of program kFirstProgram + i; 0 until Start records one.
    void SetPort(uint32_t program, uint32_t port);
    uint32_t Port(uint32_t program) const;

    NoResult Null(const NoArguments&) { return {}; }
    GetPortResult GetPort(const GetPortArgs& args);
    DumpResult Dump(const NoArguments&);

private:
    static const ProcedureRow<PortmapProgram> kProcedures[6];
    static const ProcedureTable<PortmapProgram> kTable;
    std::array<std::atomic<uint32_t>, kProgramSlots> portTable_{};
};

}  // namespace vantry::rpc
