// The one dispatcher of every RPC program: a program is a table of procedure
// rows, and this code finds the row of a call, writes the trace line around
// its steps, and answers PROC_UNAVAIL, GARBAGE_ARGS or a reply that fits.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <stdexcept>

#include "net/call_order.h"
#include "rpc/procedure_steps.h"
#include "rpc/rpc_program.h"

namespace vantry::rpc {

template <typename Program>
struct ProcedureRow {
    uint32_t number;
    const char* traceName;
    // Decoder, act and encoder (see procedure_steps.h); none: the procedure
    // is not offered.
    ProcedureSteps<Program> steps;
    // The largest reply body the procedure can write; 0 when it depends on
    // the data. A call with less room than this is refused before it runs.
    uint32_t maxReplyBytes = 0;
    // What the program must know of the procedure before it runs it (marks
    // of the program's own, e.g. that it changes names).
    uint32_t flags = 0;
    // Which calls sent before it on its connection it waits for, from its
    // arguments (reading moves the input); none: all of them.
    net::CallOrder (*order)(net::XdrInput& arguments) = nullptr;

    bool Offered() const { return steps.run != nullptr; }
};

// What differs between the programs around the rows.
template <typename Program>
struct ProcedureTable {
    std::span<const ProcedureRow<Program>> rows;
    // A row without steps: traced by its own name (PORTMAP, MOUNT) or as "NOIMP" (NFS).
    bool traceNameOfRefusedRow = true;
    // The trace name of a returned status; none: no status is traced.
    const char* (*statusName)(uint32_t status) = nullptr;
    // The status of the error reply (the row's encodeFailure) given instead of
    // one that does not fit; none: the call is answered SYSTEM_ERR.
    uint32_t (*overflowStatus)(const ProcedureRow<Program>& row) = nullptr;
};

// The row of a procedure number; none when the table has none.
template <typename Program>
const ProcedureRow<Program>* FindRow(const ProcedureTable<Program>& table, uint32_t procedure) {
    for (const ProcedureRow<Program>& row : table.rows)
        if (row.number == procedure) return &row;
    return nullptr;
}

// Traces "<name>", runs the row's steps and ends the trace line
// (with " <status>" when the table names statuses). The program's own prefix
// and version check come before; row is FindRow's answer for the call.
template <typename Program>
int32_t DispatchProcedure(Program& program, const ProcedureTable<Program>& table, const ProcedureRow<Program>* row,
                          RpcCall& call) {
    if (row == nullptr || (!row->Offered() && !table.traceNameOfRefusedRow)) {
        program.Trace("NOIMP");
        program.Trace("\n");
        return kCallProcUnavail;
    }
    program.Trace("%s", row->traceName);
    if (!row->Offered()) {
        program.Trace("\n");
        return kCallProcUnavail;
    }

    int32_t result = kCallHandled;
    uint32_t status = 0;
    net::XdrOutput& output = call.output;
    const uint32_t bodyStart = output.Tell();
    auto refuseTooLarge = [&] {
        if (table.overflowStatus == nullptr) {
            result = kCallSystemError;
            return;
        }
        output.DiscardFrom(bodyStart);
        status = table.overflowStatus(*row);
        row->steps.encodeFailure(output, status);
    };
    try {
        if (row->maxReplyBytes > output.Room()) {
            refuseTooLarge();  // nothing is done that could not be answered
        } else {
            status = row->steps.run(program, call);
            if (output.Overflowed()) refuseTooLarge();
        }
    } catch (const std::runtime_error& error) {
        result = kCallGarbageArgs;
        program.Trace("Runtime error: %s", error.what());
    } catch (const std::exception& error) {
        result = kCallGarbageArgs;
        program.Trace("Exception: %s", error.what());
    } catch (...) {
        // The decoders end a call that ends too soon this way.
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

template <typename Program>
int32_t DispatchProcedure(Program& program, const ProcedureTable<Program>& table, RpcCall& call) {
    return DispatchProcedure(program, table, FindRow(table, call.info.procedure), call);
}

}  // namespace vantry::rpc
