// The Winsock back end: what differs from POSIX sockets.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/sockets.h"

namespace vantry::platform {
namespace {

using namespace std::chrono_literals;

// Drives TcpSocket over real loopback connections, mostly where a call blocks, is woken or
// competes for a port. A listener binds to port 0, its LocalPort is handed to a client's Connect,
// and Accept yields the served side. Calls that may block run on a second thread and are watched
// through a future: a short wait that must time out shows the call is blocked, and a wait of up to
// ten seconds then shows that it ended. Ports are passed in host order and converted here.
SocketAddress Win32SocketsLoopback(uint16_t port) {
    SocketAddress address;
    EXPECT_TRUE(ParseDottedIpv4("127.0.0.1", &address.address));
    address.port = HostToNetwork16(port);
    return address;
}

// The library is started before a test body and stopped after it. Sockets are locals of the
// bodies, so they are destroyed before StopSocketLibrary runs.
class Win32Sockets : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(StartSocketLibrary()); }
    void TearDown() override { StopSocketLibrary(); }

    static SocketAddress Loopback(uint16_t port) { return Win32SocketsLoopback(port); }

    // A listener on a free loopback port, set up as the server's listeners are.
    static TcpSocket Listener() {
        TcpSocket socket = TcpSocket::Create();
        EXPECT_TRUE(socket.Valid());
        // Must come before Bind, because the option governs how the port is claimed.
        socket.AllowRebindAfterClose();
        // Port 0 lets the system pick a free one; LocalPort tells which.
        EXPECT_TRUE(socket.Bind(Loopback(0)));
        EXPECT_TRUE(socket.Listen(8));
        return socket;
    }
};

TEST_F(Win32Sockets, ShutdownWakesAThreadBlockedInAccept) {
    TcpSocket listener = Listener();
    // A future can be waited on with a time limit, which a plain thread join cannot.
    std::promise<AcceptFailure> ended;
    std::future<AcceptFailure> result = ended.get_future();
    std::thread acceptor([&] {
        SocketAddress peer;
        AcceptFailure failure = AcceptFailure::kNone;
        TcpSocket client = listener.Accept(&peer, &failure);
        // A client that did arrive is reported as kNone, so the kOther expected below can only
        // come from a failed accept.
        ended.set_value(client.Valid() ? AcceptFailure::kNone : failure);
    });
    // Not woken by anything but Shutdown.
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);
    listener.Shutdown();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "accept still blocked after Shutdown";
    EXPECT_EQ(result.get(), AcceptFailure::kOther);
    acceptor.join();
    // A later Accept on the stopped listener returns at once.
    SocketAddress peer;
    AcceptFailure failure = AcceptFailure::kNone;
    EXPECT_FALSE(listener.Accept(&peer, &failure).Valid());
}

TEST_F(Win32Sockets, AcceptedConnectionBlocksAndCarriesDataBothWays) {
    TcpSocket listener = Listener();
    uint16_t port = listener.LocalPort();
    ASSERT_NE(port, 0);
    TcpSocket client = TcpSocket::Create();
    ASSERT_TRUE(client.Connect(Loopback(port)));
    SocketAddress peer;
    // Starts as a failure so that the kNone checked below must have been written by Accept.
    AcceptFailure failure = AcceptFailure::kOther;
    TcpSocket served = listener.Accept(&peer, &failure);
    ASSERT_TRUE(served.Valid());
    EXPECT_EQ(failure, AcceptFailure::kNone);
    EXPECT_EQ(DottedIpv4(peer.address), "127.0.0.1");

    // The accepted socket must block: a receive that comes before the data
    // waits for it instead of failing with "would block".
    std::future<std::string> received = std::async(std::launch::async, [&] {
        char buffer[5] = {};
        if (served.ReceiveExact(buffer, 5) != 5) return std::string("receive failed");
        return std::string(buffer, 5);
    });
    // Gives the other thread time to enter its receive before any data is sent.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(client.SendAll("hello", 5), 5);
    ASSERT_EQ(received.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(received.get(), "hello");
    ASSERT_EQ(served.SendAll("back", 4), 4);
    char answer[4] = {};
    EXPECT_EQ(client.ReceiveExact(answer, 4), 4);
    EXPECT_EQ(std::memcmp(answer, "back", 4), 0);
}

TEST_F(Win32Sockets, ShutdownWakesABlockedReceive) {
    TcpSocket listener = Listener();
    TcpSocket client = TcpSocket::Create();
    ASSERT_TRUE(client.Connect(Loopback(listener.LocalPort())));
    SocketAddress peer;
    AcceptFailure failure;
    TcpSocket served = listener.Accept(&peer, &failure);
    ASSERT_TRUE(served.Valid());
    std::future<int32_t> received = std::async(std::launch::async, [&] {
        char byte;
        return served.Receive(&byte, 1);
    });
    EXPECT_EQ(received.wait_for(200ms), std::future_status::timeout);
    served.Shutdown();
    ASSERT_EQ(received.wait_for(10s), std::future_status::ready) << "receive still blocked after Shutdown";
    // Either outcome will do: 0 for an orderly end or a negative value for an error.
    EXPECT_LE(received.get(), 0);
}

// A connected pair: the client side and the accepted side.
struct Connection {
    // The listener is kept here so that it stays open as long as the pair does.
    TcpSocket listener, client, served;
};

// Takes over the listener. Connect can finish before Accept is called on the same thread, since
// the system completes the handshake through the listen backlog. The listener is moved into the
// pair last because its port and Accept are needed first.
Connection Connect(TcpSocket listener) {
    Connection pair;
    pair.client = TcpSocket::Create();
    EXPECT_TRUE(pair.client.Connect(Win32SocketsLoopback(listener.LocalPort())));
    SocketAddress peer;
    AcceptFailure failure;
    pair.served = listener.Accept(&peer, &failure);
    EXPECT_TRUE(pair.served.Valid());
    pair.listener = std::move(listener);
    return pair;
}

TEST_F(Win32Sockets, NonBlockingCallsSayTheyWouldBlockAndWaitReadyWaits) {
    Connection pair = Connect(Listener());
    ASSERT_TRUE(pair.served.SetNonBlocking(true));
    char byte = 0;
    EXPECT_LT(pair.served.Receive(&byte, 1), 0);
    // Ask right after the failed call: a later socket call may replace the error.
    EXPECT_TRUE(LastSocketCallWouldBlock());
    EXPECT_EQ(LastSocketError(), WSAEWOULDBLOCK);
    // The first argument picks the direction, false for data to read and true for room to send.
    // The second is the limit in milliseconds.
    EXPECT_EQ(pair.served.WaitReady(false, 100), Readiness::kTimedOut);
    EXPECT_EQ(pair.served.WaitReady(true, 1000), Readiness::kReady) << "room to send at once";

    // A limit of -1 waits until something happens; here that is the byte sent below.
    std::future<Readiness> ready = std::async(std::launch::async, [&] { return pair.served.WaitReady(false, -1); });
    EXPECT_EQ(ready.wait_for(200ms), std::future_status::timeout);
    ASSERT_EQ(pair.client.SendSome("x", 1), 1);
    ASSERT_EQ(ready.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ready.get(), Readiness::kReady);
    EXPECT_EQ(pair.served.Receive(&byte, 1), 1);
    EXPECT_EQ(byte, 'x');

    // Fill the send buffer until a send would block; the wait for room ends
    // once the peer reads.
    std::string chunk(64 * 1024, 'y');
    int32_t sent = 0;
    // Sends may be partial, so the loop counts on nothing but a result above zero. It stops at the
    // first send that finds no room, as the client reads nothing meanwhile.
    while ((sent = pair.served.SendSome(chunk.data(), uint32_t(chunk.size()))) > 0) {
    }
    EXPECT_TRUE(LastSocketCallWouldBlock());
    EXPECT_EQ(pair.served.WaitReady(true, 100), Readiness::kTimedOut);
    std::future<Readiness> room = std::async(std::launch::async, [&] { return pair.served.WaitReady(true, 10000); });
    std::vector<char> sink(1 << 20);
    // One read may not free enough room for the waiter to wake, so up to 64 reads of at most 1 MiB
    // each are made, with a 10 ms look at the waiter before each.
    for (int i = 0; i < 64 && room.wait_for(10ms) != std::future_status::ready; ++i)
        pair.client.Receive(sink.data(), uint32_t(sink.size()));
    ASSERT_EQ(room.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(room.get(), Readiness::kReady);

    ASSERT_TRUE(pair.served.SetNonBlocking(false));
    std::future<int32_t> blocking = std::async(std::launch::async, [&] { return pair.served.Receive(&byte, 1); });
    EXPECT_EQ(blocking.wait_for(200ms), std::future_status::timeout) << "blocking again";
    pair.client.Close();
    // Only the return is checked, not its value: closing the client with unread data can reset the
    // connection instead of ending it in order.
    ASSERT_EQ(blocking.wait_for(10s), std::future_status::ready);
}

TEST_F(Win32Sockets, ShutdownFromAnotherThreadEndsAWaitWithoutALimit) {
    Connection pair = Connect(Listener());
    ASSERT_TRUE(pair.served.SetNonBlocking(true));
    std::future<Readiness> ready = std::async(std::launch::async, [&] { return pair.served.WaitReady(false, -1); });
    EXPECT_EQ(ready.wait_for(300ms), std::future_status::timeout);
    pair.served.Shutdown();
    ASSERT_EQ(ready.wait_for(10s), std::future_status::ready) << "still waiting after Shutdown";
    // Shutdown shows up as readiness, not as a state of its own, so a caller learns of it from its
    // next Receive.
    EXPECT_EQ(ready.get(), Readiness::kReady);
    char byte = 0;
    EXPECT_LE(pair.served.Receive(&byte, 1), 0) << "the next call finds the socket shut down";
}

TEST_F(Win32Sockets, ListenerPortIsExclusiveEvenAgainstAddressReuse) {
    TcpSocket listener = Listener();
    uint16_t port = listener.LocalPort();
    // SO_REUSEADDR on Windows would let this socket take the port over;
    // the listener's exclusive use refuses it.
    SOCKET thief = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(thief, INVALID_SOCKET);
    BOOL one = TRUE;
    ::setsockopt(thief, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(thief, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int error = WSAGetLastError();
    EXPECT_TRUE(error == WSAEACCES || error == WSAEADDRINUSE) << error;  // Windows says WSAEACCES
    ::closesocket(thief);

    // The same setup as the listener's own must be refused too while the first one is open.
    TcpSocket second = TcpSocket::Create();
    second.AllowRebindAfterClose();
    EXPECT_FALSE(second.Bind(Loopback(port)));
}

TEST_F(Win32Sockets, ARestartedListenerGetsItsPortBackWhileAnOldConnectionLingers) {
    // Kept outside the block, because the port must outlive the sockets that are destroyed at its
    // end.
    uint16_t port = 0;
    {
        TcpSocket listener = Listener();
        port = listener.LocalPort();
        TcpSocket client = TcpSocket::Create();
        ASSERT_TRUE(client.Connect(Loopback(port)));
        SocketAddress peer;
        AcceptFailure failure;
        TcpSocket served = listener.Accept(&peer, &failure);
        ASSERT_TRUE(served.Valid());
        // The server closes first, so its side lingers in TIME_WAIT.
        served.Close();
        char byte;
        // A result of 0 means the server's close has reached the client, which fixes who closed
        // first before the client itself goes away.
        EXPECT_EQ(client.Receive(&byte, 1), 0);
    }
    TcpSocket again = TcpSocket::Create();
    // Set up in the same order as in Listener, but on the old port number instead of 0.
    again.AllowRebindAfterClose();
    EXPECT_TRUE(again.Bind(Loopback(port)));
    EXPECT_TRUE(again.Listen(8));
}

}  // namespace
}  // namespace vantry::platform
