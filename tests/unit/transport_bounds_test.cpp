// The bounds of the transport, each with small limits: connections in all,
// per client address and before their first request, the idle limit, the
// record memory budget and the pages it gives back, the listen backlog, and
// the settings that set them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/transport_settings.h"
#include "net/client_connection.h"
#include "net/bind_address.h"
#include "net/connection_set.h"
#include "net/listener.h"
#include "support/listener_fixture.h"
#include "support/recording_observer.h"
#include "support/rpc_client.h"

namespace {
using namespace vantry;
using namespace std::chrono_literals;

// Polls condition every 10 ms for up to timeoutMs.
template <typename Condition>
bool Eventually(Condition condition, int timeoutMs = 10000) {
    // Only the sleeps are counted, not the time condition() takes, so the real wait can be longer
    // than timeoutMs.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more look after the last sleep; with a timeout of 0 this is the only one.
    return condition();
}

// Sends one small whole record and waits up to 10 seconds for its reply. On a plain connection
// this also takes the client out of the unverified count, and several tests use it for that
// effect.
bool Served(test::RpcClient& client) {
    if (!client.Send(test::RecordOf(8, 0x11))) return false;
    return client.ReceiveRecord(10000).has_value();
}

// There is no SetUp: each test chooses its limits and calls StartWith before it uses connections,
// listener or port. Clients connect from different loopback addresses, which lets one machine play
// several clients.
class BoundedListener : public ::testing::Test {
protected:
    void StartWith(net::TransportLimits limits) {
        // The set is made first because the listener is built on it.
        connections = std::make_unique<net::ConnectionSet>(limits);
        listener = std::make_unique<net::Listener>(*connections, bind);
        bind.UseInitAddress("0.0.0.0");  // clients come from several loopback addresses
        listener->SetObserver(&observer);
        port = test::StartOnFreePort(*listener);
        ASSERT_NE(port, 0);
        // Drops what starting the listener has logged, so that a test finds only lines it has
        // caused.
        test::LogTap::Clear();
    }
    void TearDown() override {
        // Either pointer is still null if a test ends before StartWith. The listener closes first,
        // so no connection is added while the open ones are ended.
        if (listener) listener->Close();
        if (connections) connections->EndAll();
    }
    static uint32_t Address(const char* text) {
        uint32_t address = 0;
        platform::ParseDottedIpv4(text, &address);
        return address;
    }

    test::LogTap tap;
    net::BindAddress bind;
    test::RecordingObserver observer;
    // The order of these members matters: they are destroyed in reverse, the listener before the
    // set it was built on, and both before the observer they report to.
    std::unique_ptr<net::ConnectionSet> connections;
    std::unique_ptr<net::Listener> listener;
    uint16_t port = 0;
};

// The hook is a plain function without a context argument, so its count has to be global. It is
// atomic because the hook runs on the listener's side while the test reads the count.
std::atomic<int> gVetoCalls{0};
// Counts the question and returns 0, which lets the client in.
int32_t CountingVeto(const platform::SocketAddress&) {
    ++gVetoCalls;
    return 0;
}

TEST_F(BoundedListener, ConnectionsBeyondTheLimitsAreClosedAtOnceAndLogged) {
    net::TransportLimits limits;
    limits.maxConnections = 3;
    limits.maxConnectionsPerClient = 2;
    StartWith(limits);
    // Reset here because the count outlives the test, for instance when tests are repeated in one
    // process.
    gVetoCalls = 0;
    listener->SetVetoHook(CountingVeto);

    // Each is served before the next comes: with a limit of 3, one place
    // is left to connections that have not yet sent a request.
    test::RpcClient first, second, third, other, fourthAddress;
    ASSERT_TRUE(first.Connect(port, "127.0.0.1"));
    ASSERT_TRUE(Served(first));
    ASSERT_TRUE(second.Connect(port, "127.0.0.1"));
    ASSERT_TRUE(Served(second));

    // The address already has its 2 connections while only 2 of the 3 places in all are taken, so
    // it is the limit per client that refuses this one.
    ASSERT_TRUE(third.Connect(port, "127.0.0.1"));
    EXPECT_TRUE(third.ClosedByPeer(10000)) << "a third client of one address is closed";
    EXPECT_TRUE(test::LogTap::WaitFor("connection refused, client connection limit reached, remoteIp:127.0.0.1"));

    ASSERT_TRUE(other.Connect(port, "127.0.0.2"));
    EXPECT_TRUE(Served(other)) << "another address still has room";

    // This address holds nothing yet, but first, second and other fill all 3 places.
    ASSERT_TRUE(fourthAddress.Connect(port, "127.0.0.3"));
    EXPECT_TRUE(fourthAddress.ClosedByPeer(10000)) << "beyond the limit in all";
    EXPECT_TRUE(test::LogTap::WaitFor("connection refused, connection limit reached, remoteIp:127.0.0.3"));
    // Five clients have connected and two were refused by a limit. The hook must be asked after
    // the limits are checked, or the count would be 5.
    EXPECT_EQ(gVetoCalls.load(), 3) << "the host is asked only about clients that can be served";
    EXPECT_EQ(connections->OpenCount(), 3u);

    first.Close();
    // The server notices the close a little later. Without this wait the next connection could
    // still be counted as the third and be refused.
    ASSERT_TRUE(Eventually([&] { return connections->OpenCountOf(Address("127.0.0.1")) == 1; }));
    test::RpcClient again;
    ASSERT_TRUE(again.Connect(port, "127.0.0.1"));
    EXPECT_TRUE(Served(again)) << "a closed connection frees its place";
}

// The port at the client's end, which the server logs as remotePort; it tells apart connections
// from the same address.
uint16_t LocalPort(const test::RpcClient& client) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

TEST_F(BoundedListener, FullUnverifiedBudgetEndsTheOldestOfTheAddressHoldingMost) {
    // Plain TCP: a connection is unverified until its first whole record.
    net::TransportLimits limits;
    limits.maxUnverifiedConnections = 4;
    StartWith(limits);
    test::RpcClient a1, a2, a3, b1, c1, c2, c3;
    for (auto [client, source] : {std::pair{&a1, "127.0.0.2"}, {&a2, "127.0.0.2"}, {&a3, "127.0.0.2"},
                                  {&b1, "127.0.0.3"}})
        ASSERT_TRUE(client->Connect(port, source));
    // All four have to be counted before a newcomer arrives, otherwise there would still be room
    // and nobody would be ended.
    ASSERT_TRUE(Eventually([&] { return connections->UnverifiedCount() == 4; }));

    // The limit is 4, so each newcomer costs one connection. Held by .2, .3 and .4 at the start:
    // 3, 1, 0. After the first step it is 2, 1, 1, after the second 1, 1, 2, and the third
    // replaces one of .4 by another of .4. That leaves a3, b1, c2 and c3.
    struct Step {
        test::RpcClient* newcomer;
        test::RpcClient* ended;
        const char* endedAddress;
    } steps[] = {
        {&c1, &a1, "127.0.0.2"},  // .2 holds 3: its oldest goes
        {&c2, &a2, "127.0.0.2"},  // .2 holds 2, the others 1
        {&c3, &c1, "127.0.0.4"},  // now .4 holds 2
    };
    for (const Step& step : steps) {
        // The three messages differ only in address and port, so each step starts from an empty
        // log.
        test::LogTap::Clear();
        ASSERT_TRUE(step.newcomer->Connect(port, "127.0.0.4"));
        EXPECT_TRUE(step.ended->ClosedByPeer(10000));
        EXPECT_TRUE(test::LogTap::WaitFor(std::string("unverified connection ended for a newer one, remoteIp:") +
                                          step.endedAddress + ", remotePort:" +
                                          std::to_string(LocalPort(*step.ended)) + ", limit:4"));
        // One has gone and one has come. The ended connection must have left the count by the time
        // its end is logged.
        EXPECT_EQ(connections->UnverifiedCount(), 4u);
    }
    EXPECT_TRUE(Served(b1)) << "the address with one connection on trial keeps it";
    EXPECT_TRUE(Served(a3));
    // The replies to b1 and a3 take two of the four out of the count; c2 and c3 remain.
    EXPECT_TRUE(Eventually([&] { return connections->UnverifiedCount() == 2; })) << "a request shows the client";
    // The third unverified connection under a limit of 4. Its address then holds the most, yet
    // nothing is ended while there is room.
    test::RpcClient d1;
    ASSERT_TRUE(d1.Connect(port, "127.0.0.4"));
    EXPECT_TRUE(Served(d1)) << "room again: nobody is ended";
    EXPECT_TRUE(Served(c2));
    EXPECT_TRUE(Served(c3));
}

TEST_F(BoundedListener, PlainConnectionMustSendItsFirstRecordWithinTheHandshakeLimit) {
    net::TransportLimits limits;
    limits.handshakeMilliseconds = 1000;  // the idle limit stays 10 minutes
    StartWith(limits);
    test::RpcClient silent(port), halfway(port), early(port);
    std::vector<uint8_t> half = test::RecordOf(64, 0x23);
    // Keeps the mark and 26 of the 64 body bytes.
    half.resize(30);
    ASSERT_TRUE(halfway.Send(half));
    ASSERT_TRUE(Served(early));
    EXPECT_TRUE(silent.ClosedByPeer(10000));
    EXPECT_TRUE(halfway.ClosedByPeer(10000)) << "part of a record shows nothing";
    EXPECT_TRUE(test::LogTap::WaitFor("[CVRXBaseSocket::Run] first record limit reached, remoteIp:127.0.0.1, ms:1000"));
    // The other two have just been closed by the limit, so more than a second has passed since
    // early connected.
    EXPECT_TRUE(Served(early)) << "past the limit, a client that has sent a request has the idle limit alone";
    EXPECT_TRUE(Eventually([&] { return connections->UnverifiedCount() == 0; }));
}

TEST(ConnectionSet, UnverifiedConnectionsGetAtMostHalfOfAllPlaces) {
    // The number used is the smaller of asked and half of maxConnections, but at least 1. For 16
    // connections, 32 asked become 8; for 3, half is rounded down to 1; for 1, half would be 0 and
    // is raised to 1, as otherwise no client could ever get in. With 256, 32 stays as it is and
    // 200 is cut to 128.
    struct Case {
        uint32_t maxConnections, asked, used;
    } cases[] = {{256, 32, 32}, {16, 32, 8}, {3, 32, 1}, {1, 32, 1}, {256, 200, 128}};
    for (const Case& c : cases) {
        net::TransportLimits limits;
        limits.maxConnections = c.maxConnections;
        limits.maxUnverifiedConnections = c.asked;
        EXPECT_EQ(net::ConnectionSet(limits).Limits().maxUnverifiedConnections, c.used)
            << c.maxConnections << " connections, " << c.asked << " asked";
        // Init hands the limits read from the environment to a set made at load.
        net::ConnectionSet later{net::TransportLimits{}};
        // The set starts with the default limits, so the bound has to be worked out again from the
        // new values here and not only in the constructor.
        later.SetLimits(limits);
        EXPECT_EQ(later.Limits().maxUnverifiedConnections, c.used)
            << c.maxConnections << " connections, " << c.asked << " asked, set after load";
    }
}

TEST_F(BoundedListener, ConnectionWithoutAWholeRecordForTheIdleLimitIsClosed) {
    net::TransportLimits limits;
    limits.idleMilliseconds = 1000;
    StartWith(limits);

    test::RpcClient silent(port), stalled(port), busy(port);
    std::vector<uint8_t> half = test::RecordOf(64, 0x22);
    half.resize(30);
    ASSERT_TRUE(stalled.Send(half));

    // Whole records more often than the limit keep a connection, however
    // long it lives.
    auto start = std::chrono::steady_clock::now();
    // Two and a half times the idle limit, with a record about every 100 ms: busy outlives the
    // limit more than twice without ever coming near it between two records.
    while (std::chrono::steady_clock::now() - start < 2500ms) {
        ASSERT_TRUE(Served(busy)) << "a client that sends records is never cut";
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(silent.ClosedByPeer(10000));
    EXPECT_TRUE(stalled.ClosedByPeer(10000)) << "part of a record does not reset the limit";
    EXPECT_TRUE(Served(busy));
    EXPECT_TRUE(test::LogTap::WaitFor("[CVRXBaseSocket::Run] idle limit reached, remoteIp:127.0.0.1, seconds:1"));
}

TEST_F(BoundedListener, RecordsInProgressHoldNoMoreThanTheBudget) {
    net::TransportLimits limits;
    limits.recordMemoryBytes = 256 * 1024;
    StartWith(limits);
    const uint32_t body = 200 * 1024;
    std::vector<uint8_t> record = test::RecordOf(body, 0x33);

    test::RpcClient holder(port);
    // 194560 of the record's 204804 bytes, mark included; the remaining 10244 follow at the end of
    // the test.
    ASSERT_TRUE(holder.Send(record.data(), 190 * 1024));
    net::RecordMemoryBudget& budget = connections->RecordMemory();
    ASSERT_TRUE(Eventually([&] { return budget.InUse() >= 190 * 1024; }));
    // Memory may run ahead of the received bytes by one receive piece at most. Charging the
    // announced 200 KiB up front would let clients use up the budget by sending marks alone.
    EXPECT_LE(budget.InUse(), 190 * 1024 + net::ClientConnection::kReceivePiece)
        << "a record is charged as it arrives, not at the length its mark announces";

    test::RpcClient small(port);
    EXPECT_TRUE(Served(small)) << "small records still fit";
    // About 66 KiB of the 256 are left. A record of 200 KiB would bring the total to some 390,
    // while the 12 bytes of small fit easily.
    test::RpcClient large(port);
    // The result is ignored because the server may close the connection while the record is still
    // being sent.
    large.Send(record);
    EXPECT_TRUE(large.ClosedByPeer(10000)) << "a record that does not fit the budget ends its connection";
    EXPECT_TRUE(test::LogTap::WaitFor("[CVRXBaseSocket::Run] record memory limit reached, remoteIp:127.0.0.1"));

    ASSERT_TRUE(holder.Send(record.data() + 190 * 1024, record.size() - 190 * 1024));
    ASSERT_TRUE(holder.ReceiveRecord(10000)) << "the record in progress is finished and handled";
    small.Close();
    // Only holder may be left before the budget is read again, since the other connections could
    // have memory charged as well.
    ASSERT_TRUE(Eventually([&] { return connections->OpenCount() == 1; }));
    EXPECT_TRUE(Eventually([&] { return budget.InUse() <= net::ClientConnection::kKeptBytes; }))
        << "a quiet connection gives a large record's memory back";
    holder.Close();
    EXPECT_TRUE(Eventually([&] { return connections->OpenCount() == 0; }));
    // Read once, without polling: a connection has to give its bytes back before it leaves the
    // open count.
    EXPECT_EQ(budget.InUse(), 0u) << "closed connections hold nothing";
}

#if defined(__SANITIZE_THREAD__)
// GCC defines a macro for this, Clang answers through __has_feature. The second question is nested
// in its own #if because a preprocessor that lacks __has_feature could not parse it in a combined
// condition.
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// Resident memory of this process in bytes.
uint64_t ResidentBytes() {
    // The first two fields are the total and the resident size, both in pages: 1000 resident pages
    // of 4096 bytes give 4096000. If the file cannot be read the result is 0.
    std::ifstream statm("/proc/self/statm");
    uint64_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * uint64_t(::sysconf(_SC_PAGESIZE));
}

TEST_F(BoundedListener, MemoryOfStalledRecordsLeavesTheProcessWhenTheyClose) {
    constexpr int kClients = 40;
    net::TransportLimits limits;
    // The set cuts this to half of maxConnections, so the default of that limit has to be at least
    // 80 for all 40 clients to stay.
    limits.maxUnverifiedConnections = kClients;  // none has sent a whole record yet
    StartWith(limits);
    // Mark and body together fill the stream buffer exactly, the largest single record it can
    // take.
    const uint32_t body = net::kStreamBufferSize - 4;
    std::vector<uint8_t> record = test::RecordOf(body, 0x44);
    // Taken after record is built, so the test's own copy is part of the baseline and not mistaken
    // for server memory.
    uint64_t before = ResidentBytes();
    std::vector<std::unique_ptr<test::RpcClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<test::RpcClient>(port));
        ASSERT_TRUE(clients.back()->Send(record.data(), record.size() - 10));  // 10 bytes short
    }
    // A lower bound: each client has sent body - 10 bytes of the body and the 4 of the mark, which
    // are left out here.
    const uint64_t held = uint64_t(kClients) * (body - 10);
    ASSERT_TRUE(Eventually([&] { return connections->RecordMemory().InUse() >= held; }));
    uint64_t stalled = ResidentBytes();
    // Half is enough, since resident memory also moves for other reasons and an exact comparison
    // would be fragile.
    EXPECT_GE(stalled, before + held / 2) << "the stalled records are resident";

    clients.clear();
    ASSERT_TRUE(Eventually([&] { return connections->OpenCount() == 0; }));
    EXPECT_EQ(connections->RecordMemory().InUse(), 0u);
    // Placed after the checks of the count and the budget, which still run under the sanitizer;
    // only the resident size cannot be judged there.
    if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer keeps the shadow of unmapped memory resident";
    // Dropping to zero in the budget is only bookkeeping. Memory that the allocator kept for reuse
    // would still be resident and fail here.
    EXPECT_LT(ResidentBytes(), before + held / 4) << "the pages went back to the system";
}

std::atomic<bool> gHoldAccepts{false};
// Blocks the thread that accepts connections until the flag is cleared, then lets the client in.
// The waiting clients meanwhile stay in the kernel's queue.
int32_t HoldingVeto(const platform::SocketAddress&) {
    while (gHoldAccepts.load()) std::this_thread::sleep_for(5ms);
    return 0;
}

// A non-blocking connect to 127.0.0.1:port; the socket, or -1.
int StartConnect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect normally reports EINPROGRESS and finishes in the background; only
    // other errors count as failure.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The listening socket of this process on port, or -1.
int ListeningSocketOn(uint16_t port) {
    // Tries each descriptor number in turn. getsockopt fails for closed ones and for files, and
    // SO_ACCEPTCONN is 0 for sockets that do not listen, so all of these are passed over. A
    // listening socket numbered 4096 or higher would not be found.
    for (int fd = 0; fd < 4096; ++fd) {
        int accepting = 0;
        socklen_t length = sizeof accepting;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &length) != 0 || !accepting) continue;
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 && ntohs(local.sin_port) == port)
            return fd;
    }
    return -1;
}

// Connections waiting in a listening socket's accept queue (Linux reports
// it as tcpi_unacked of a listening socket).
uint32_t AcceptQueueLength(int listening) {
    tcp_info info{};
    socklen_t length = sizeof info;
    // A failed query also gives 0 and looks like an empty queue. The test first waits for a full
    // queue, which shows that the query works before 0 is taken to mean empty.
    if (::getsockopt(listening, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
    return info.tcpi_unacked;
}

TEST_F(BoundedListener, BurstOfConnectsWaitsInTheListenQueue) {
    // While the accept thread is held, a burst queues up in the listening
    // socket; a queue of 64 would hold 65 and leave the rest retrying their
    // handshake for a second or more.
    StartWith({});
    int listening = ListeningSocketOn(port);
    ASSERT_GE(listening, 0);
    // Set before the hook is installed, so that already the first client is held.
    gHoldAccepts = true;
    listener->SetVetoHook(HoldingVeto);
    // With one client held in the veto the queue has to take the other 119, well beyond the 65
    // that a backlog of 64 allows.
    constexpr uint32_t kBurst = 120;  // below the smallest somaxconn of current systems (128)
    std::vector<int> fds;
    for (uint32_t i = 0; i < kBurst; ++i) {
        int fd = StartConnect(port);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    // One client is taken and held in the veto; the others wait in the queue.
    EXPECT_TRUE(Eventually([&] { return AcceptQueueLength(listening) == kBurst - 1; }))
        << "queued: " << AcceptQueueLength(listening);
    // Cleared while the sockets are still open, so the accept thread can work through the queue.
    gHoldAccepts = false;
    EXPECT_TRUE(Eventually([&] { return AcceptQueueLength(listening) == 0; })) << "all of them are then served";
    for (int fd : fds) ::close(fd);
}

struct SettingCase {
    const char* name;
    const char* value;
    uint64_t expected;  // the value read back in the limit's own unit
    bool logged;
};

// Reads back the limit that belongs to a setting. An unlisted name falls through to the record
// memory, so a new setting needs its own line here or it is compared with the wrong field.
uint64_t LimitOf(const net::TransportLimits& limits, const std::string& name) {
    if (name == "VANTRY_MAX_CONNECTIONS") return limits.maxConnections;
    if (name == "VANTRY_MAX_CONNECTIONS_PER_CLIENT") return limits.maxConnectionsPerClient;
    if (name == "VANTRY_MAX_UNVERIFIED_CONNECTIONS") return limits.maxUnverifiedConnections;
    if (name == "VANTRY_HANDSHAKE_SECONDS") return limits.handshakeMilliseconds;
    if (name == "VANTRY_IDLE_SECONDS") return limits.idleMilliseconds;
    if (name == "VANTRY_CALLS_PER_CONNECTION") return limits.callsInFlight;
    return limits.recordMemoryBytes;
}

TEST(TransportSettings, EnvironmentSetsEachBoundAndUnusableValuesKeepTheDefault) {
    test::LogTap tap;
    // The expected defaults come from the struct itself, so changing a default does not break the
    // table.
    const net::TransportLimits defaults;
    // Seconds are read back as milliseconds (2 gives 2000) and megabytes as bytes (64 gives
    // 67108864). Zero is accepted for the idle limit alone. Text after the number, a sign and
    // values out of range keep the default and are logged; 99999999999999999999 does not even fit
    // 64 bits. The rows for 1 and 64, 0 and 65 calls mark both ends of that range. An empty value
    // counts as not set, so it keeps the default without a log line.
    const SettingCase cases[] = {
        {"VANTRY_MAX_CONNECTIONS", "12", 12, false},
        {"VANTRY_MAX_CONNECTIONS", "0", defaults.maxConnections, true},
        {"VANTRY_MAX_CONNECTIONS", "12x", defaults.maxConnections, true},
        {"VANTRY_MAX_CONNECTIONS_PER_CLIENT", "3", 3, false},
        {"VANTRY_MAX_CONNECTIONS_PER_CLIENT", "-1", defaults.maxConnectionsPerClient, true},
        {"VANTRY_MAX_UNVERIFIED_CONNECTIONS", "8", 8, false},
        {"VANTRY_MAX_UNVERIFIED_CONNECTIONS", "0", defaults.maxUnverifiedConnections, true},
        {"VANTRY_HANDSHAKE_SECONDS", "2", 2000, false},
        {"VANTRY_HANDSHAKE_SECONDS", "0", defaults.handshakeMilliseconds, true},
        {"VANTRY_HANDSHAKE_SECONDS", "3601", defaults.handshakeMilliseconds, true},
        {"VANTRY_IDLE_SECONDS", "90", 90000, false},
        {"VANTRY_IDLE_SECONDS", "0", 0, false},
        {"VANTRY_IDLE_SECONDS", "99999999999999999999", defaults.idleMilliseconds, true},
        {"VANTRY_RECORD_MEMORY_MB", "64", 64ull << 20, false},
        {"VANTRY_RECORD_MEMORY_MB", "1", defaults.recordMemoryBytes, true},
        {"VANTRY_RECORD_MEMORY_MB", "", defaults.recordMemoryBytes, false},
        {"VANTRY_CALLS_PER_CONNECTION", "1", 1, false},
        {"VANTRY_CALLS_PER_CONNECTION", "64", 64, false},
        {"VANTRY_CALLS_PER_CONNECTION", "0", defaults.callsInFlight, true},
        {"VANTRY_CALLS_PER_CONNECTION", "65", defaults.callsInFlight, true},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        test::LogTap::Clear();
        ::setenv(c.name, c.value, 1);
        // The environment is read on every call, so the variable only has to exist during this
        // one; it is removed before the checks so that it cannot reach the next case.
        net::TransportLimits limits = host::TransportLimitsFromEnvironment();
        ::unsetenv(c.name);
        EXPECT_EQ(LimitOf(limits, c.name), c.expected);
        EXPECT_EQ(test::LogTap::Find(std::string("setting ") + c.name + " ignored") >= 0, c.logged);
    }
    // By now the loop has unset each of the names it used, so this reads an environment without
    // these settings.
    net::TransportLimits unset = host::TransportLimitsFromEnvironment();
    EXPECT_EQ(unset.maxConnections, defaults.maxConnections);
    // With nothing set the backlog is what the platform reports as its maximum, not a fixed
    // number.
    EXPECT_EQ(unset.listenBacklog, platform::MaxListenBacklog());
}

}  // namespace
