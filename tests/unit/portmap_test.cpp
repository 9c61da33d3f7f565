#include "rpc/portmap_program.h"

#include <gtest/gtest.h>

#include <cstring>

#include "net/record_buffers.h"
#include "support/rpc_client.h"

namespace {
using namespace vantry;

class PortmapTest : public ::testing::Test {
protected:
    rpc::PortmapProgram portmap;
    net::RecordBuffers stream;

    // Runs one procedure with the given argument bytes; returns the handler
    // result and leaves the results in `results`.
    int32_t Run(uint32_t procedure, const std::vector<uint8_t>& arguments = {}) {
        std::copy(arguments.begin(), arguments.end(), stream.InputBuffer());  // no memcpy from an empty vector's null data
        stream.SetInput(0, uint32_t(arguments.size()));
        stream.ResetOutput();
        int32_t result = portmap.HandleCall(stream, stream, rpc::CallInfo{2, procedure, "127.0.0.1"});
        results = test::XdrReader(std::vector<uint8_t>(stream.OutputData(), stream.OutputData() + stream.OutputLength()));
        return result;
    }
    static std::vector<uint8_t> Mapping(uint32_t program, uint32_t version, uint32_t protocol) {
        return test::XdrWriter().U32(program).U32(version).U32(protocol).U32(0).bytes;
    }
    test::XdrReader results{{}};
};

TEST_F(PortmapTest, GetPortAnswersByProgramWhateverVersionOrProtocol) {
    portmap.SetPort(100000, 1111);
    portmap.SetPort(100003, 52050);
    portmap.SetPort(100005, 51058);
    struct Case { uint32_t program, version, protocol, port; };
    for (Case c : {Case{100003, 3, 6, 52050}, Case{100003, 3, 17, 52050}, Case{100003, 2, 6, 52050},
                   Case{100005, 1, 6, 51058}, Case{100000, 2, 6, 1111}, Case{100021, 4, 6, 0}}) {
        EXPECT_EQ(Run(3, Mapping(c.program, c.version, c.protocol)), rpc::kCallHandled);
        EXPECT_EQ(results.U32(), c.port) << c.program;
        EXPECT_EQ(results.Remaining(), 0u);
    }
    // Cut arguments: a program that cannot be read whole has no port.
    EXPECT_EQ(Run(3, {0x00, 0x01}), rpc::kCallHandled);
    EXPECT_EQ(results.U32(), 0u);
}

// Only TCP is served, so only TCP is listed: a client told of a UDP port
// would wait there for answers that never come.
TEST_F(PortmapTest, DumpListsTheTcpMappingsFromTheSameTableAsGetPort) {
    portmap.SetPort(100000, 1111);
    portmap.SetPort(100003, 52051);
    portmap.SetPort(100005, 51059);
    EXPECT_EQ(Run(4), rpc::kCallHandled);
    ASSERT_EQ(results.bytes.size(), 16u * 4);
    const uint32_t expected[3][4] = {{100000, 2, 6, 1111}, {100003, 3, 6, 52051}, {100005, 3, 6, 51059}};
    for (const auto& row : expected) {
        EXPECT_EQ(results.U32(), 1u);
        for (uint32_t word : row) EXPECT_EQ(results.U32(), word);
    }
    EXPECT_EQ(results.U32(), 0u);
}

TEST_F(PortmapTest, RefusedProceduresAreUnavailableAndWriteNothing) {
    for (uint32_t procedure : {1u, 2u, 5u, 6u, 7u, 1000u}) {
        EXPECT_EQ(Run(procedure, Mapping(1, 2, 3)), rpc::kCallProcUnavail) << procedure;
        EXPECT_EQ(stream.OutputLength(), 0u);
    }
    EXPECT_EQ(Run(0), rpc::kCallHandled);
    EXPECT_EQ(stream.OutputLength(), 0u);
}

TEST_F(PortmapTest, OnlyVersionTwoIsServed) {
    // RPCBIND 3 and 4 clients would misread a version-2 answer; a mismatch
    // makes them fall back to version 2.
    for (uint32_t version : {3u, 4u}) {
        stream.SetInput(0, 0);
        EXPECT_EQ(portmap.HandleCall(stream, stream, rpc::CallInfo{version, 3, "127.0.0.1"}), rpc::kCallProgMismatch);
    }
    EXPECT_EQ(portmap.SupportedVersions().low, 2u);
    EXPECT_EQ(portmap.SupportedVersions().high, 2u);
}

TEST_F(PortmapTest, TraceShowsOneLinePerCall) {
    portmap.SetPort(100005, 51058);
    portmap.SetTrace(true);
    struct Case { uint32_t procedure; std::vector<uint8_t> arguments; const char* line; };
    const Case cases[] = {
        {3, Mapping(100005, 3, 6), "PORTMAP GETPORT 100005 51058\n"},
        {4, {}, "PORTMAP DUMP\n"},
        {0, {}, "PORTMAP NULL\n"},
        {1, {}, "PORTMAP SET - NOIMP\n"},
        {2, {}, "PORTMAP UNSET - NOIMP\n"},
        {5, {}, "PORTMAP CALLIT - NOIMP\n"},
        {9, {}, "PORTMAP NOIMP\n"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        Run(c.procedure, c.arguments);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
    portmap.SetTrace(false);
    testing::internal::CaptureStdout();
    Run(4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
