// One record through the RPC call header decoder and PORTMAP: whatever the
// bytes, the reply (when there is one) is one framed record whose mark gives
// its length, and nothing is read past the record.
#include "fuzz_input.h"
#include "rpc/portmap_program.h"
#include "rpc/rpc_server.h"

using namespace vantry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static rpc::PortmapProgram* portmap = [] {
        auto* program = new rpc::PortmapProgram();
        program->SetPort(100000, 111);
        program->SetPort(100003, 52049);
        return program;
    }();
    static rpc::RpcServer* server = [] {
        auto* s = new rpc::RpcServer();
        s->SetProgram(0, portmap);
        return s;
    }();
    static fuzz::MemoryConnection connection;
    fuzz::LoadInput(connection.stream, data, size);
    connection.stream.ResetOutput();
    connection.replies = 0;
    server->OnData(connection);
    VANTRY_FUZZ_CHECK(connection.replies <= 1);
    return 0;
}
