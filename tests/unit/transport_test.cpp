#include <gtest/gtest.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "net/bind_address.h"
#include "net/client_connection.h"
#include "net/connection_set.h"
#include "net/listener.h"
#include "support/listener_fixture.h"
#include "support/recording_observer.h"
#include "rpc/portmap_program.h"
#include "rpc/rpc_server.h"
#include "support/rpc_client.h"

namespace {
using namespace vantry;
using namespace std::chrono_literals;

const std::string kBreakLoopClosed = "[CVRXBaseSocket::Run] break loop, nBytes:0";

// Whether a log line starting with prefix comes within timeoutMs.
bool WaitForLogLine(const std::string& prefix, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (test::LogTap::Find(prefix) >= 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

class TransportTest : public test::ListenerFixture {
protected:
    static std::vector<uint8_t> Record(uint32_t bodyLength, uint8_t fill) { return test::RecordOf(bodyLength, fill); }
    static bool WaitForLog(const std::string& line) { return test::LogTap::WaitFor(line); }
};

TEST_F(TransportTest, RecordArrivingInPiecesIsHandedOverOnceWhole) {
    test::RpcClient client(port);
    std::vector<uint8_t> record = Record(5000, 0x42);
    // The mark split in two, then the body in three segments with pauses.
    const size_t cuts[] = {0, 2, 4, 1000, 3000, record.size()};
    for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
        ASSERT_TRUE(client.Send(record.data() + cuts[i], cuts[i + 1] - cuts[i]));
        std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(client.ReceiveRecord());
    auto records = observer.WaitFor(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], record);
}

TEST_F(TransportTest, RecordsSentBackToBackAreHandedOverOneAfterTheOther) {
    test::RpcClient client(port);
    std::vector<uint8_t> both = Record(40, 0x01);
    std::vector<uint8_t> second = Record(12, 0x02);
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(client.Send(both));
    ASSERT_TRUE(client.ReceiveRecord());
    ASSERT_TRUE(client.ReceiveRecord());
    auto records = observer.WaitFor(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].size(), 44u);
    EXPECT_EQ(records[1], second);
}

TEST_F(TransportTest, ClientThatClosesEndsItsConnectionWithTheBreakLine) {
    {
        test::RpcClient client(port);
    }
    EXPECT_TRUE(WaitForLog(kBreakLoopClosed));
}

TEST_F(TransportTest, MarksThatCannotBeTakenWholeEndTheConnection) {
    struct Case { const char* what; uint32_t mark; };
    for (Case c : {Case{"longer than the input buffer", 0x80000000u | (1024 * 1024 - 3)},
                   Case{"largest possible", 0xFFFFFFFFu}, Case{"a first fragment longer than the buffer", 0x7FFFFFFFu}}) {
        test::RpcClient client(port);
        uint8_t bytes[4] = {uint8_t(c.mark >> 24), uint8_t(c.mark >> 16), uint8_t(c.mark >> 8), uint8_t(c.mark)};
        ASSERT_TRUE(client.Send(bytes, 4));
        EXPECT_TRUE(client.ClosedByPeer()) << c.what;
    }
    // The largest record that fits is still taken.
    test::RpcClient client(port);
    ASSERT_TRUE(client.Send(Record(1024 * 1024 - 4, 0x07)));
    EXPECT_TRUE(client.ReceiveRecord(10000));
    EXPECT_EQ(observer.WaitFor(1).size(), 1u);
}

// A body whose every byte tells where it stands, so fragments joined in the
// wrong place or order show.
std::vector<uint8_t> NumberedRecord(uint32_t bodyLength) {
    std::vector<uint8_t> record = test::RecordOf(bodyLength, 0);
    for (size_t i = 4; i < record.size(); ++i) record[i] = uint8_t(i * 7 + i / 251);
    return record;
}

// RFC 5531 lets a record come in fragments; the handler sees the one record
// they make, announced by one mark, whatever the cuts and pauses.
TEST_F(TransportTest, RecordInFragmentsIsHandedOverAsOneRecord) {
    struct Case { const char* what; uint32_t bodyLength; std::vector<uint32_t> cuts; bool pauses; };
    const Case cases[] = {
        {"two fragments", 100, {40}, false},
        {"empty fragments among them", 100, {0, 30, 0, 70}, false},
        {"each fragment in its own segment", 5000, {1, 1000, 3000}, true},
        {"an empty last fragment", 64, {64}, false},
        {"fragments larger than a receive piece", 300000, {70000, 150000}, false},
        {"fragments filling the input buffer", 1024 * 1024 - 4, {1, 512 * 1024}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        observer.Clear();
        const std::vector<uint8_t> record = NumberedRecord(c.bodyLength);
        const std::vector<uint8_t> wire = test::InFragments(record, c.cuts);
        test::RpcClient client(port);
        if (c.pauses) {
            // Each fragment on its own, its mark sent apart from its body.
            size_t at = 0;
            for (uint32_t cut : c.cuts) {
                ASSERT_TRUE(client.Send(wire.data() + at, 4));
                std::this_thread::sleep_for(20ms);
                ASSERT_TRUE(client.Send(wire.data() + at + 4, cut));
                std::this_thread::sleep_for(20ms);
                at += 4 + cut;
            }
            ASSERT_TRUE(client.Send(wire.data() + at, wire.size() - at));
        } else {
            ASSERT_TRUE(client.Send(wire));
        }
        ASSERT_TRUE(client.ReceiveRecord(10000));
        auto records = observer.WaitFor(1);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0] == record) << "one record with one last-fragment mark, the bodies joined in order";
        // The connection goes on with the next record.
        ASSERT_TRUE(client.Send(Record(8, 0x09)));
        EXPECT_TRUE(client.ReceiveRecord());
    }
}

// Fragments are charged against the same buffer as one record: what they add
// up to may not pass it, however small each one is, and the fragment that
// would pass it is refused by its mark before any of it is taken in.
TEST_F(TransportTest, FragmentsAddingUpToMoreThanTheInputBufferEndTheConnection) {
    const uint32_t kRoom = 1024 * 1024 - 4;  // after the first mark
    struct Case { const char* what; uint32_t bodyLength; std::vector<uint32_t> cuts; };
    const Case cases[] = {
        {"one byte over in the last fragment", kRoom + 1, {kRoom}},
        {"many small fragments", kRoom + 1, std::vector<uint32_t>(16, 65536)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        observer.Clear();
        test::RpcClient client(port);
        const std::vector<uint8_t> wire = test::InFragments(test::RecordOf(c.bodyLength, 0x5C), c.cuts);
        client.Send(wire);  // the server may close before it has taken all
        EXPECT_TRUE(client.ClosedByPeer(10000));
        EXPECT_TRUE(observer.WaitFor(0).empty()) << "nothing is handed over";
    }
    // A fragment whose length alone passes what is left is refused by its mark.
    test::RpcClient client(port);
    std::vector<uint8_t> wire = test::InFragments(test::RecordOf(1000, 0x5D), {1000});
    const uint32_t tooLong = 0x80000000u | (kRoom - 1000 + 1);
    for (int i = 0; i < 4; ++i) wire[4 + 1000 + size_t(i)] = uint8_t(tooLong >> (24 - 8 * i));
    wire.resize(4 + 1000 + 4);
    ASSERT_TRUE(client.Send(wire));
    EXPECT_TRUE(client.ClosedByPeer(10000));
}

// A record too short to hold an xid could only be answered with one made
// up: it gets no reply, and its connection is ended.
TEST_F(TransportTest, RecordShorterThanAnXidEndsTheConnectionUnanswered) {
    struct Case { const char* what; std::vector<uint8_t> wire; uint32_t bodyBytes; };
    const Case cases[] = {
        {"an empty record", {0x80, 0, 0, 0}, 0},
        {"one byte", {0x80, 0, 0, 1, 0x01}, 1},
        {"three bytes", {0x80, 0, 0, 3, 0x01, 0x02, 0x03}, 3},
        {"three bytes in two fragments", {0, 0, 0, 1, 0x01, 0x80, 0, 0, 2, 0x02, 0x03}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        observer.Clear();
        test::LogTap::Clear();
        test::RpcClient client(port);
        ASSERT_TRUE(client.Send(Record(8, 0x0A)));
        ASSERT_TRUE(client.ReceiveRecord(10000)) << "served before";
        ASSERT_TRUE(client.Send(c.wire));
        EXPECT_TRUE(client.ClosedByPeer(10000)) << "closed, with no reply before the close";
        EXPECT_EQ(observer.WaitFor(1).size(), 1u) << "only the record before is handed over";
        EXPECT_TRUE(WaitForLog("[CVRXBaseSocket::Run] record shorter than an xid, remoteIp:127.0.0.1, record bytes:" +
                               std::to_string(c.bodyBytes)));
    }
    // Four bytes make an xid: the record is handed over.
    test::RpcClient client(port);
    observer.Clear();
    ASSERT_TRUE(client.Send(Record(4, 0x0B)));
    EXPECT_TRUE(client.ReceiveRecord(10000));
}

// Empty fragments bring nothing, so the data of their record cannot bound
// them: a record may carry a few, and one that goes on sending them ends
// its connection as the other record bounds do.
TEST_F(TransportTest, RecordWithoutEndOfEmptyFragmentsEndsTheConnection) {
    const uint32_t limit = net::ClientConnection::kMaxEmptyFragments;
    struct Case { const char* what; uint32_t emptyFragments; bool lastWithData; bool served; };
    const Case cases[] = {
        {"as many as allowed, then the data", limit, true, true},
        {"one more than allowed", limit + 1, false, false},
        {"empty fragments without end", 100000, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        observer.Clear();
        test::LogTap::Clear();
        test::RpcClient client(port);
        ASSERT_TRUE(client.Send(Record(8, 0x0C)));
        ASSERT_TRUE(client.ReceiveRecord(10000));
        std::vector<uint8_t> wire(4 * size_t(c.emptyFragments), 0);
        if (c.lastWithData) {
            const std::vector<uint8_t> last = Record(8, 0x0D);
            wire.insert(wire.end(), last.begin(), last.end());
        }
        client.Send(wire);  // the server may close before it has taken all
        if (c.served) {
            EXPECT_TRUE(client.ReceiveRecord(10000));
            EXPECT_EQ(observer.WaitFor(2).size(), 2u);
            continue;
        }
        EXPECT_TRUE(client.ClosedByPeer(10000));
        EXPECT_TRUE(WaitForLog("[CVRXBaseSocket::Run] empty fragment limit reached, remoteIp:127.0.0.1, fragments:" +
                               std::to_string(limit)));
    }
}

int32_t RefuseEveryone(const platform::SocketAddress&) { return 1; }

TEST_F(TransportTest, VetoedClientIsClosedWithoutAConnection) {
    listener.SetVetoHook(RefuseEveryone);
    test::RpcClient client(port);
    ASSERT_TRUE(client.Send(Record(8, 0)));
    EXPECT_TRUE(client.ClosedByPeer()) << "closed without a reply";
    listener.SetVetoHook(nullptr);
    test::RpcClient admitted(port);
    ASSERT_TRUE(admitted.Send(Record(8, 0)));
    EXPECT_TRUE(admitted.ReceiveRecord());
}

TEST_F(TransportTest, ConnectionOutlivesItsListener) {
    test::RpcClient client(port);
    ASSERT_TRUE(client.Send(Record(8, 1)));
    ASSERT_TRUE(client.ReceiveRecord());
    listener.Close();
    EXPECT_FALSE(test::RpcClient().Connect(port)) << "the port is closed";
    ASSERT_TRUE(client.Send(Record(8, 2)));
    EXPECT_TRUE(client.ReceiveRecord());
}

#ifndef _WIN32
// Reaching the server end of a connection goes through /proc: Linux only.
// The server end of a connection of this process: the descriptor whose
// local port is the listener's and whose peer is the client's socket.
int ServerEndOf(uint16_t listenerPort, int clientFd) {
    sockaddr_in client{};
    socklen_t length = sizeof client;
    if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&client), &length) != 0) return -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{}, peer{};
        socklen_t localLength = sizeof local, peerLength = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 || local.sin_family != AF_INET)
            continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        if (ntohs(local.sin_port) == listenerPort && peer.sin_port == client.sin_port) return fd;
    }
    return -1;
}

TEST_F(TransportTest, AcceptedSocketsWriteRepliesWithoutWaitingForAcknowledgements) {
    test::RpcClient client(port);
    ASSERT_TRUE(client.Send(Record(8, 0)));
    ASSERT_TRUE(client.ReceiveRecord());  // the connection is set up by now
    int serverEnd = ServerEndOf(port, client.fd());
    ASSERT_GE(serverEnd, 0);
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ASSERT_EQ(::getsockopt(serverEnd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length), 0);
    EXPECT_NE(noDelay, 0) << "a second small reply would wait for the client's delayed ACK";
}
#endif

// Answers every call with a reply of nearly 1 MiB, to fill the client's
// socket buffers; counts the calls it has handled.
class LargeReplyProgram final : public rpc::RpcProgram {
public:
    static constexpr uint32_t kReplyBytes = 1000 * 1000;
    int32_t HandleCall(net::XdrInput&, net::XdrOutput& out, const rpc::CallInfo&) override {
        static const std::vector<uint8_t> body(kReplyBytes, 0x5A);
        out.WriteBytes(body.data(), kReplyBytes);
        ++calls;
        return rpc::kCallHandled;
    }
    std::atomic<int> calls{0};
};

// The real RPC server behind a listener: program 100007 answers with large
// replies, PORTMAP (100000) with small ones.
class SlowClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        bind.UseInitAddress("127.0.0.1");
        server.SetProgram(0, &portmap);
        server.SetProgram(7, &large);
        listener.SetObserver(&server);
        port = test::FreePort();
    }
    void TearDown() override {
        listener.Close();
        connections.EndAll();
    }
    // Many large-reply calls in one go; the replies add up to far more than
    // any socket buffer holds.
    static std::vector<uint8_t> ManyLargeCalls(int count) {
        std::vector<uint8_t> calls;
        for (int i = 0; i < count; ++i) {
            std::vector<uint8_t> call = test::MakeCall(uint32_t(i), 100007, 1, 1);
            calls.insert(calls.end(), call.begin(), call.end());
        }
        return calls;
    }
    // Waits until the program has stopped being called: the connection's
    // thread is then blocked sending a reply the client does not take.
    void WaitUntilSendingStalls() {
        int last = -1;
        for (int i = 0; i < 100 && large.calls.load() != last; ++i) {
            last = large.calls.load();
            std::this_thread::sleep_for(300ms);
        }
    }

    test::LogTap logTap;
    net::BindAddress bind;
    rpc::PortmapProgram portmap;
    LargeReplyProgram large;
    rpc::RpcServer server;
    net::ConnectionSet connections;
    net::Listener listener{connections, bind};
    uint16_t port = 0;
};

TEST_F(SlowClientTest, ClientThatTakesNoRepliesDelaysNoCallOnAnotherConnection) {
    listener.SetSendTimeout(120 * 1000);  // far longer than the other client waits below
    ASSERT_TRUE(listener.Start(port));
    test::RpcClient stalled(port);
    ASSERT_TRUE(stalled.Send(ManyLargeCalls(64)));
    WaitUntilSendingStalls();
    ASSERT_LT(large.calls.load(), 64) << "the replies should not all fit the socket buffers";

    test::RpcClient other(port);
    // A quarter of the send limit: room for a loaded machine (Wine takes
    // seconds there), still far from what a wait for the stalled send costs.
    auto reply = other.Call(test::MakeCall(1, 100000, 2, 0), 30000);
    ASSERT_TRUE(reply) << "a call on another connection waits for no stalled send";
    EXPECT_EQ(reply->acceptStatus, 0u);
}

TEST_F(SlowClientTest, ClientThatTakesNoRepliesIsCutOffAfterTheSendLimit) {
    listener.SetSendTimeout(200);
    ASSERT_TRUE(listener.Start(port));
    test::RpcClient stalled(port);
    ASSERT_TRUE(stalled.Send(ManyLargeCalls(64)));
    EXPECT_TRUE(WaitForLogLine(kBreakLoopClosed, 20000)) << "the stalled connection is ended, not held forever";
}

#ifndef _WIN32
TEST_F(SlowClientTest, SendLimitBoundsTheWholeReplyNotEachPartialSend) {
    // The client takes about 800 KB/s: with the server's send buffer pinned
    // to a known size, every partial send makes progress well within the
    // limit, but no whole reply of 1 MB can be taken in 500 ms.
    listener.SetSendTimeout(500);
    ASSERT_TRUE(listener.Start(port));
    test::RpcClient slow(port);
    ASSERT_TRUE(slow.Call(test::MakeCall(1, 100000, 2, 0)));  // the connection is set up
    int serverEnd = ServerEndOf(port, slow.fd());
    ASSERT_GE(serverEnd, 0);
    int sendBuffer = 128 * 1024;
    ASSERT_EQ(::setsockopt(serverEnd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    int receiveBuffer = 64 * 1024;
    ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);

    ASSERT_TRUE(slow.Send(ManyLargeCalls(48)));
    std::vector<uint8_t> chunk(16 * 1024);
    auto start = std::chrono::steady_clock::now();
    bool cutOff = false;
    while (!cutOff && std::chrono::steady_clock::now() - start < 30s) {
        ssize_t n = ::recv(slow.fd(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        cutOff = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);  // closed or reset
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(cutOff) << "a client slower than the limit is cut off even while it keeps reading";
    EXPECT_LT(large.calls.load(), 48) << "no call of a cut-off client is handled";
}
#endif

TEST(Listener, StartOnATakenPortFailsAndStaysStopped) {
    net::BindAddress bind;
    bind.UseInitAddress("127.0.0.1");
    net::ConnectionSet connections;
    net::Listener first(connections, bind), second(connections, bind);
    const uint16_t port = test::StartOnFreePort(first);
    ASSERT_NE(port, 0);
    EXPECT_FALSE(second.Start(port));
    EXPECT_FALSE(second.Running());
    EXPECT_TRUE(first.Running());
}

TEST(Listener, UnparsableAddressBindsAnyAndLaterListenersUseTheFallback) {
    net::BindAddress bind;
    ASSERT_TRUE(bind.UseInitAddress("not-an-address"));
    bind.SetSvrIp("127.0.0.1");
    net::ConnectionSet connections;
    net::Listener first(connections, bind);
    ASSERT_NE(test::StartOnFreePort(first), 0);
    EXPECT_EQ(bind.Current(), "127.0.0.1");
}

TEST(BindAddress, LimitsOfTheAddressTexts) {
    net::BindAddress bind;
    EXPECT_FALSE(bind.UseInitAddress(nullptr));
    EXPECT_FALSE(bind.UseInitAddress(std::string(127, '1').c_str()));
    EXPECT_EQ(bind.Current(), "0.0.0.0") << "a refused text changes nothing";
    EXPECT_TRUE(bind.UseInitAddress(std::string(126, '1').c_str()));
    bind.FallBackToSvrIp();
    bind.SetSvrIp(std::string(144, '2').c_str());
    EXPECT_EQ(bind.Current(), "0.0.0.0") << "144 characters are ignored";
    bind.SetSvrIp(std::string(143, '3').c_str());
    EXPECT_EQ(bind.Current(), std::string(143, '3'));
}

}  // namespace
