// Clients that break off or never read, and records whose length fields are
// all at their maximum: after each kind the server still answers a fresh
// client and holds no more threads, descriptors or memory than before.
//
// VANTRY_FAULT_ROUNDS sets how many clients of each kind a run makes.
#include <sys/socket.h>

#include <vector>

#include "load_fixture.h"

namespace {
using namespace vantry::test;

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kMax = 0xFFFFFFFFu;

class MisbehavingClientTest : public LoadTest {
protected:
    void SetUp() override {
        LoadTest::SetUp();
        if (HasFatalFailure()) return;
        WriteFile(share() / "big.bin", Content(1 << 20, 7));
        ExpectFreshClientServed();
        baseline = ProcessHoldings::Settled();
        rounds = Setting("VANTRY_FAULT_ROUNDS", 20);
    }

    // The root handle through MNT (version 3), and the handle of big.bin through LOOKUP.
    Bytes RootHandle() const {
        RpcClient client(ports.mount);
        auto reply = client.Call(MakeCall(1, 100005, 3, 1, XdrWriter().String("/vantry").bytes));
        EXPECT_TRUE(reply && reply->acceptStatus == 0);
        if (!reply) return {};
        XdrReader body = reply->Body();
        EXPECT_EQ(body.U32(), 0u);
        return body.Opaque();
    }
    Bytes BigFileHandle() const {
        const Bytes root = RootHandle();
        RpcClient client(ports.nfs);
        auto reply = client.Call(
            MakeCall(2, 100003, 3, 3, XdrWriter().Opaque(root.data(), uint32_t(root.size())).String("big.bin").bytes));
        EXPECT_TRUE(reply && reply->acceptStatus == 0);
        if (!reply) return {};
        XdrReader body = reply->Body();
        EXPECT_EQ(body.U32(), 0u);
        return body.Opaque();
    }
    static Bytes ReadCall(uint32_t xid, const Bytes& handle, uint64_t offset) {
        return MakeCall(xid, 100003, 3, 6,
                        XdrWriter().Opaque(handle.data(), uint32_t(handle.size())).U64(offset).U32(65536).bytes);
    }

    // The server answered a fresh client and holds what it held before.
    void ExpectUnharmed() const {
        ExpectFreshClientServed();
        ExpectBackTo(baseline);
    }

    ProcessHoldings baseline;
    unsigned rounds = 0;
};

TEST_F(MisbehavingClientTest, ClientsVanishingMidRecordLeaveNothingBehind) {
    for (unsigned i = 0; i < rounds; ++i)
        for (uint16_t port : {ports.portmap, ports.nfs, ports.mount}) {
            RpcClient client(port);
            Bytes call = MakeCall(i, 100000, 2, 0);
            call.resize(call.size() / 2);  // the mark promises more than comes
            ASSERT_TRUE(client.Send(call));
        }
    ExpectUnharmed();
}

TEST_F(MisbehavingClientTest, ClientsVanishingMidReplyLeaveNothingBehind) {
    const Bytes handle = BigFileHandle();
    ASSERT_EQ(handle.size(), 64u);
    for (unsigned i = 0; i < rounds; ++i) {
        RpcClient client(ports.nfs);
        int small = 4096;
        ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        for (uint32_t k = 0; k < 8; ++k) ASSERT_TRUE(client.Send(ReadCall(k, handle, uint64_t(k) * 65536)));
        // Part of the first reply is taken; the connection then closes
        // with the rest unread, so the server's sends meet a reset.
        uint8_t some[100];
        ASSERT_GT(PollIn(client.fd(), 10000), 0);
        ASSERT_GT(::recv(client.fd(), some, sizeof some, 0), 0);
    }
    ExpectUnharmed();
}

TEST_F(MisbehavingClientTest, AClientThatNeverReadsHoldsUpNobody) {
    const Bytes handle = BigFileHandle();
    ASSERT_EQ(handle.size(), 64u);
    {
        RpcClient stalled(ports.nfs);
        // Far more replies than the socket buffers hold: the server's send
        // to this client waits while others are served.
        for (uint32_t k = 0; k < 256; ++k)
            if (!stalled.Send(ReadCall(k, handle, uint64_t(k % 16) * 65536))) break;
        for (unsigned i = 0; i < 3; ++i) ExpectFreshClientServed("/big.bin");
    }
    ExpectUnharmed();
}

TEST_F(MisbehavingClientTest, RecordsWithEveryLengthAtItsMaximumAreRefusedCleanly) {
    const Bytes root = RootHandle();
    ASSERT_EQ(root.size(), 64u);
    auto withRoot = [&] { return XdrWriter().Opaque(root.data(), uint32_t(root.size())); };
    // A call header with a credential body of the given length word and a
    // verifier of the given length word, then the arguments.
    auto header = [](uint32_t credentialLength, uint32_t verifierLength) {
        return XdrWriter().U32(0).U32(9).U32(0).U32(2).U32(100003).U32(3).U32(1).U32(1).U32(credentialLength)
            .U32(verifierLength);
    };
    auto framed = [](Bytes record) {
        const uint32_t mark = 0x80000000u | uint32_t(record.size() - 4);
        for (int i = 0; i < 4; ++i) record[size_t(i)] = uint8_t(mark >> (24 - 8 * i));
        return record;
    };
    XdrWriter unixAtMaximum;  // stamp, a machine name and a group count at their maximum
    unixAtMaximum.U32(0).U32(kMax).U32(0).U32(0).U32(kMax);
    const std::vector<std::pair<const char*, Bytes>> records = {
        {"record mark", XdrWriter().U32(0xFFFFFFFFu).U32(1).bytes},
        {"mark without last fragment", XdrWriter().U32(0x7FFFFFFFu).U32(1).bytes},
        {"credential length", framed(header(kMax, 0).bytes)},
        {"verifier length", framed(XdrWriter().U32(0).U32(9).U32(0).U32(2).U32(100003).U32(3).U32(1).U32(0).U32(0)
                                       .U32(0).U32(kMax).bytes)},
        {"machine name and groups", framed(XdrWriter().U32(0).U32(9).U32(0).U32(2).U32(100003).U32(3).U32(1).U32(1)
                                               .Opaque(unixAtMaximum.bytes.data(), 20).U32(0).U32(0).bytes)},
        {"handle length", MakeCall(10, 100003, 3, 1, XdrWriter().U32(kMax).bytes)},
        {"file name length", MakeCall(11, 100003, 3, 3, withRoot().U32(kMax).bytes)},
        {"read count", MakeCall(12, 100003, 3, 6, withRoot().U64(~0ull).U32(kMax).bytes)},
        {"write count and data", MakeCall(13, 100003, 3, 7, withRoot().U64(~0ull).U32(kMax).U32(2).U32(kMax).bytes)},
        {"readdir counts", MakeCall(14, 100003, 3, 17, withRoot().U64(~0ull).U64(~0ull).U32(kMax).U32(kMax).bytes)},
        {"symlink text", MakeCall(15, 100003, 3, 10, withRoot().String("s").U32(0).U32(0).U32(0).U32(0).U32(0)
                                                         .U32(0).U32(kMax).bytes)},
        {"mount path", MakeCall(16, 100005, 3, 1, XdrWriter().U32(kMax).bytes)},
        {"portmap mapping", MakeCall(17, 100000, 2, 3, XdrWriter().U32(kMax).U32(kMax).U32(kMax).U32(kMax).bytes)},
    };
    for (unsigned i = 0; i < std::max(1u, rounds / 10); ++i)
        for (const auto& [what, record] : records) {
            SCOPED_TRACE(what);
            const uint32_t program = record.size() >= 20 ? uint32_t(record[16]) << 24 | record[17] << 16 |
                                                               record[18] << 8 | record[19]
                                                         : 100003;
            RpcClient client(program == 100005 ? ports.mount : program == 100000 ? ports.portmap : ports.nfs);
            ASSERT_TRUE(client.Send(record));
            // Either one well-formed reply to this call, or the connection is closed; never a hang.
            auto reply = client.ReceiveRecord(10000);
            if (reply) {
                Reply parsed = ParseReply(*reply);
                EXPECT_EQ(parsed.mark, 0x80000000u | uint32_t(reply->size() - 4));
                EXPECT_EQ(parsed.xid, uint32_t(record[4]) << 24 | record[5] << 16 | record[6] << 8 | record[7]);
                EXPECT_EQ(parsed.messageType, 1u);
            } else {
                EXPECT_TRUE(client.ClosedByPeer(10000));
            }
        }
    ExpectUnharmed();
}

}  // namespace
