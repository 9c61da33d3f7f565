// The one dispatcher of every RPC program: a program is a table of procedure
// rows, and this code finds the row of a call, writes the trace line around
// the handler, and answers PROC_UNAVAIL, GARBAGE_ARGS or a reply that fits.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <stdexcept>

#include "rpc/rpc_program.h"

namespace vantry::rpc {

// One call as a handler sees it: what it reads, where its reply body goes,
// and who asks for what. It lives for the call only; handler objects keep
// nothing of it.
struct RpcCall {
    net::XdrInput& input;
    net::XdrOutput& output;
    const CallInfo& info;
};

template <typename Program>
struct ProcedureRow {
    uint32_t number;
    const char* traceName;
    // Reads the arguments, writes the whole reply body and returns the status
    // it wrote first (traced by programs that name their statuses). None: the
    // procedure is not offered.
    uint32_t (Program::*handler)(RpcCall& call);
    // The largest reply body the procedure can write; 0 when it depends on
    // the data. A call with less room than this is refused before it runs.
    uint32_t maxReplyBytes = 0;
};

// What differs between the programs around the rows.
template <typename Program>
struct ProcedureTable {
    std::span<const ProcedureRow<Program>> rows;
    // A row without handler: traced by its own name (PORTMAP, MOUNT) or as "NOIMP" (NFS).
    bool traceNameOfRefusedRow = true;
    // The trace name of a returned status; none: no status is traced.
    const char* (*statusName)(uint32_t status) = nullptr;
    // Writes the error reply given instead of one that does not fit, and
    // returns its status; none: the call is answered SYSTEM_ERR.
    uint32_t (*answerOverflow)(net::XdrOutput& output, uint32_t bodyStart, uint32_t procedure) = nullptr;
};

// Finds the row, traces "<name>", runs the handler and ends the trace line
// (with " <status>" when the table names statuses). The program's own prefix
// and version check come before.
template <typename Program>
int32_t DispatchProcedure(Program& program, const ProcedureTable<Program>& table, RpcCall& call) {
    const uint32_t procedure = call.info.procedure;
    const ProcedureRow<Program>* row = nullptr;
    for (const ProcedureRow<Program>& candidate : table.rows)
        if (candidate.number == procedure) row = &candidate;
    if (row == nullptr || (row->handler == nullptr && !table.traceNameOfRefusedRow)) {
        program.Trace("NOIMP");
        program.Trace("\n");
        return kCallProcUnavail;
    }
    program.Trace("%s", row->traceName);
    if (row->handler == nullptr) {
        program.Trace("\n");
        return kCallProcUnavail;
    }

    int32_t result = kCallHandled;
    uint32_t status = 0;
    net::XdrOutput& output = call.output;
    const uint32_t bodyStart = output.Tell();
    auto refuseTooLarge = [&] {
        if (table.answerOverflow != nullptr) status = table.answerOverflow(output, bodyStart, procedure);
        else result = kCallSystemError;
    };
    try {
        if (row->maxReplyBytes > output.Room()) {
            refuseTooLarge();  // nothing is done that could not be answered
        } else {
            status = (program.*row->handler)(call);
            if (output.Overflowed()) refuseTooLarge();
        }
    } catch (const std::runtime_error& error) {
        result = kCallGarbageArgs;
        program.Trace("Runtime error: %s", error.what());
    } catch (const std::exception& error) {
        result = kCallGarbageArgs;
        program.Trace("Exception: %s", error.what());
    } catch (...) {
        // The argument readers end a call that ends too soon this way.
        result = kCallGarbageArgs;
        program.Trace("Unknown failure: Possible memory corruption");
    }
    if (table.statusName != nullptr) {
        program.Trace(" ");
        if (const char* name = result == kCallHandled ? table.statusName(status) : nullptr)
            program.Trace("%s", name);
    }
    program.Trace("\n");
    return result;
}

}  // namespace vantry::rpc
