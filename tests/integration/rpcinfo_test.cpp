// The real PORTMAP client, rpcinfo, against the running library.
#include <set>

#include "library_fixture.h"

namespace {
using namespace vantry::test;

class RpcinfoTest : public LibraryTest {
protected:
    void SetUp() override {
        if (RunCommand("command -v rpcinfo").status != 0) GTEST_SKIP() << "rpcinfo is not installed";
        LibraryTest::SetUp();
    }
};

TEST_F(RpcinfoTest, PingsEveryProgramOnItsOwnPort) {
    ServerPorts ports = StartServer();
    ASSERT_NE(ports.nfs, 0);
    ASSERT_NE(ports.mount, 0);
    struct Case { uint16_t port; const char* program; const char* version; };
    for (Case c : {Case{ports.portmap, "100000", "2"}, Case{ports.nfs, "100003", "3"}, Case{ports.mount, "100005", "3"},
                   Case{ports.mount, "100005", "1"}}) {
        // The -a form talks to the given address alone; -n still asks port 111 first.
        std::string address = "127.0.0.1." + std::to_string(c.port >> 8) + "." + std::to_string(c.port & 0xFF);
        std::string command = "rpcinfo -a " + address + " -T tcp " + c.program + " " + c.version;
        CommandResult r = RunCommand(command);
        EXPECT_EQ(r.status, 0) << command << "\n" << r.output;
        EXPECT_NE(r.output.find(std::string("program ") + c.program + " version " + c.version + " ready and waiting"),
                  std::string::npos)
            << r.output;
    }
}

TEST_F(LibraryTest, GetPortAndDumpAnswerFromOneTable) {
    ServerPorts ports = StartServer();
    EXPECT_EQ(GetPort(ports.portmap, 100000), ports.portmap) << "the port DUMP lists for PORTMAP itself";
    EXPECT_EQ(GetPort(ports.portmap, 100021), 0u);
    RpcClient client(ports.portmap);
    auto reply = client.Call(MakeCall(5, 100000, 2, 4));
    ASSERT_TRUE(reply);
    XdrReader body = reply->Body();
    ASSERT_EQ(body.Remaining(), 16u * 4) << "TCP mappings only: nothing listens on UDP";
    const uint32_t expected[3][4] = {{100000, 2, 6, ports.portmap}, {100003, 3, 6, ports.nfs},
                                     {100005, 3, 6, ports.mount}};
    for (const auto& row : expected) {
        EXPECT_EQ(body.U32(), 1u);
        for (uint32_t word : row) EXPECT_EQ(body.U32(), word);
    }
    EXPECT_EQ(body.U32(), 0u);
}

// A call in several record fragments, as RFC 5531 allows, is answered as
// the one call they make, and the connection serves the next one.
TEST_F(LibraryTest, ACallInFragmentsIsAnsweredAsOne) {
    ServerPorts ports = StartServer();
    ASSERT_NE(ports.nfs, 0);
    const std::vector<uint8_t> getPort = MakeCall(7, 100000, 2, 3, XdrWriter().U32(100003).U32(3).U32(6).U32(0).bytes);
    const size_t body = getPort.size() - 4;
    struct Case { const char* what; std::vector<uint32_t> cuts; };
    for (const Case& c : {Case{"header and arguments apart", {uint32_t(body - 16)}},
                          Case{"a word cut in two", {3, 2}},
                          Case{"empty fragments", {0, 10, 0}},
                          Case{"one byte a fragment", std::vector<uint32_t>(body - 1, 1)}}) {
        SCOPED_TRACE(c.what);
        RpcClient client(ports.portmap);
        auto reply = client.Call(InFragments(getPort, c.cuts));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->xid, 7u);
        EXPECT_EQ(reply->acceptStatus, 0u);
        EXPECT_EQ(reply->Body().U32(), ports.nfs);
        EXPECT_EQ(reply->mark, 0x80000000u | uint32_t(reply->raw.size() - 4)) << "the reply is one fragment";
        EXPECT_TRUE(client.Call(MakeCall(8, 100000, 2, 0)));
    }
    // Fragments that add up to more than a record may hold end the connection.
    RpcClient client(ports.portmap);
    std::vector<uint8_t> huge = getPort;
    huge.resize(getPort.size() + 1024 * 1024);
    client.Send(InFragments(huge, {uint32_t(body), 512 * 1024}));
    EXPECT_TRUE(client.ClosedByPeer(10000));
}

// As kernel clients pipeline them: both calls in one segment, both answered
// in order. (That the second reply is not held back by Nagle's algorithm is
// checked on the accepted socket itself, in the transport tests.)
TEST_F(LibraryTest, CallsSentInOneSegmentAreAllAnswered) {
    ServerPorts ports = StartServer();
    ASSERT_NE(ports.nfs, 0);
    for (uint16_t port : {ports.portmap, ports.nfs, ports.mount}) {
        std::vector<uint8_t> both = MakeCall(1, 100000 + (port == ports.portmap ? 0 : port == ports.nfs ? 3 : 5),
                                             port == ports.portmap ? 2 : 3, 0);
        std::vector<uint8_t> second = both;
        second[7] = 2;  // xid 2
        both.insert(both.end(), second.begin(), second.end());
        RpcClient client(port);
        ASSERT_TRUE(client.Send(both));
        // Calls of one connection may be answered in any order (NFS NULL
        // waits for nothing); each is answered once.
        std::set<uint32_t> answered;
        for (int n = 0; n < 2; ++n) {
            auto record = client.ReceiveRecord();
            ASSERT_TRUE(record) << port;
            Reply reply = ParseReply(*record);
            answered.insert(reply.xid);
            EXPECT_EQ(reply.acceptStatus, 0u);
        }
        EXPECT_EQ(answered, (std::set<uint32_t>{1, 2})) << port;
    }
}

}  // namespace
