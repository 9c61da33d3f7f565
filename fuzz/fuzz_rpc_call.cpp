// One record through the RPC call header decoder and PORTMAP: whatever the
// bytes, the reply (when there is one) is one framed record whose mark gives
// its length, and nothing is read past the record. In clear while TLS is on
// (PORTMAP serves nothing so) the record is never answered and the
// connection is ended. The same bytes as a connection's opening: the
// RPC-with-TLS probe's reader answers only a record of the probe's length,
// with its STARTTLS reply of 36 bytes carrying the record's xid.
#include <cstring>
#include <span>

#include "fuzz_input.h"
#include "rpc/portmap_program.h"
#include "rpc/rpc_server.h"
#include "rpc/tls_probe.h"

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

    fuzz::LoadInput(connection.stream, data, size);
    connection.stream.ResetOutput();
    connection.replies = 0;
    connection.caller = net::CallerCheck::kUnverified;
    connection.ended = false;
    server->OnData(connection);
    VANTRY_FUZZ_CHECK(connection.replies == 0 && (connection.ended || size == 0));
    connection.caller = net::CallerCheck::kNone;

    static const rpc::TlsProbe probe(100000, {2, 2});
    const std::vector<uint8_t> reply = probe.Answer(std::span<const uint8_t>(data, size));
    if (!reply.empty()) {
        VANTRY_FUZZ_CHECK(size == 4 + probe.BodyBytes() && reply.size() == 36);
        VANTRY_FUZZ_CHECK(std::memcmp(reply.data() + 4, data + 4, 4) == 0);
    }
    return 0;
}
