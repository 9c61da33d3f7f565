#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.h"
#include "net/bind_address.h"
#include "net/connection_set.h"
#include "net/listener.h"
#include "support/listener_fixture.h"
#include "support/recording_observer.h"
#include "support/rpc_client.h"

namespace {
using namespace vantry;
using namespace std::chrono_literals;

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
    EXPECT_TRUE(WaitForLog("[CVRXBaseSocket::Run] break loop, nBytes:0"));
}

TEST_F(TransportTest, MarksThatCannotBeTakenWholeEndTheConnection) {
    struct Case { const char* what; uint32_t mark; };
    for (Case c : {Case{"longer than the input buffer", 0x80000000u | (1024 * 1024 - 3)},
                   Case{"largest possible", 0xFFFFFFFFu}, Case{"not the last fragment", 16}}) {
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

int32_t RefuseEveryone(const platform::SocketAddress&) { return 1; }

TEST_F(TransportTest, VetoedClientIsClosedWithoutAConnection) {
    listener.SetVetoHook(RefuseEveryone);
    test::RpcClient client(port);
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_EQ(connections.LiveCount(), 0u);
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

// Answers every record with 64 KiB, to fill the client's socket buffers.
class BigReplyObserver final : public net::IVRXSocketObserver {
public:
    int32_t OnData(net::IVRXConnection& connection) override {
        std::vector<uint8_t> reply(64 * 1024, 0);
        reply[0] = 0x80;
        reply[2] = 0xFF;
        reply[3] = 0xFC;
        connection.SendReply(reply.data(), uint32_t(reply.size()));
        return 0;
    }
};

TEST(Listener, ClientThatTakesNoRepliesIsCutOffAfterTheSendTimeout) {
    net::BindAddress bind;
    bind.UseInitAddress("127.0.0.1");
    net::ConnectionSet connections;
    net::CVRXListener listener(connections, bind);
    BigReplyObserver observer;
    listener.SetObserver(&observer);
    listener.SetSendTimeout(200);
    uint16_t port = test::FreePort();
    ASSERT_TRUE(listener.Start(port));

    test::RpcClient client(port);
    std::vector<uint8_t> record = {0x80, 0, 0, 4, 1, 2, 3, 4};
    std::vector<uint8_t> many;
    for (int i = 0; i < 2000; ++i) many.insert(many.end(), record.begin(), record.end());
    ASSERT_TRUE(client.Send(many));  // about 128 MiB of replies that are never read
    for (int i = 0; i < 250 && connections.LiveCount() == 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(connections.LiveCount(), 1u);
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = connections.LiveCount() == 0;
        if (!ended) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(ended) << "the stalled connection is ended, not held forever";
}

TEST(Listener, StartOnATakenPortFailsAndStaysStopped) {
    net::BindAddress bind;
    bind.UseInitAddress("127.0.0.1");
    net::ConnectionSet connections;
    net::CVRXListener first(connections, bind), second(connections, bind);
    uint16_t port = test::FreePort();
    ASSERT_TRUE(first.Start(port));
    EXPECT_FALSE(second.Start(port));
    EXPECT_FALSE(second.Running());
    EXPECT_TRUE(first.Running());
}

TEST(Listener, UnparsableAddressBindsAnyAndLaterListenersUseTheFallback) {
    net::BindAddress bind;
    ASSERT_TRUE(bind.UseInitAddress("not-an-address"));
    bind.SetSvrIp("127.0.0.1");
    net::ConnectionSet connections;
    net::CVRXListener first(connections, bind);
    ASSERT_TRUE(first.Start(test::FreePort()));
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
