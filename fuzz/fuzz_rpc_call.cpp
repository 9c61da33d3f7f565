// One record through the RPC call header decoder and PORTMAP: whatever the
// bytes, the reply (when there is one) is one framed record whose mark gives
// its length, and nothing is read past the record.
#include "fuzz_input.h"
#include "rpc/portmap_program.h"
#include "rpc/rpc_server.h"

using namespace vantry;

namespace {

class MemoryConnection final : public net::IVRXConnection {
public:
    net::CStreamSock& Stream() override { return stream; }
    const char* PeerAddressText() const override { return "127.0.0.1"; }
    void SendReply(const uint8_t* data, uint32_t length) override {
        VANTRY_FUZZ_CHECK(length >= 4);
        uint32_t mark = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
        VANTRY_FUZZ_CHECK(mark == (0x80000000u | (length - 4)));
        ++replies;
    }
    net::CStreamSock stream;
    int replies = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static rpc::CVRXPMCmd* portmap = [] {
        auto* program = new rpc::CVRXPMCmd();
        program->SetPort(100000, 111);
        program->SetPort(100003, 52049);
        return program;
    }();
    static rpc::CVRXServer* server = [] {
        auto* s = new rpc::CVRXServer();
        s->SetProgram(0, portmap);
        return s;
    }();
    static MemoryConnection connection;
    fuzz::LoadInput(connection.stream, data, size);
    connection.stream.ResetOutput();
    connection.replies = 0;
    server->OnData(connection);
    VANTRY_FUZZ_CHECK(connection.replies <= 1);
    return 0;
}
