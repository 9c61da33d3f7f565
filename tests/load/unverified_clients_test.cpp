// Strangers from several addresses open connections and hold them without
// showing that they may be served (with TLS, part of a ClientHello or
// nothing; without, part of a request or nothing), and open a new one as
// soon as the server closes one. Meanwhile the allowed client opens a
// connection for every call: it is served every time. The library's
// settings make the limits small, so that the strangers could fill every
// place if the ones they hold counted like any other.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "load_fixture.h"
#include "support/environment_variables.h"
#include "support/temp_folder.h"
#include "support/tls_peer.h"

namespace {
using namespace vantry::test;
using Bytes = std::vector<uint8_t>;

// Room for 24 connections, 6 of one address; 4 stranger addresses could
// hold them all.
constexpr std::pair<const char*, const char*> kLimits[] = {
    {"VANTRY_MAX_CONNECTIONS", "24"},
    {"VANTRY_MAX_CONNECTIONS_PER_CLIENT", "6"},
    {"VANTRY_MAX_UNVERIFIED_CONNECTIONS", "8"},
    {"VANTRY_HANDSHAKE_SECONDS", "2"},
};
constexpr const char* kStrangerAddresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
constexpr size_t kHeldPerAddress = 8;  // more than an address may have open

// The strangers, on a thread of their own: every address keeps
// kHeldPerAddress connections open, spread over the given ports; on each
// port half of them send `opening` and the others nothing, and then they
// hold. One the server closes is opened again at once.
class StalledCrowd {
public:
    StalledCrowd(std::vector<uint16_t> ports, Bytes opening) : opening_(std::move(opening)) {
        for (const char* address : kStrangerAddresses)
            for (size_t i = 0; i < kHeldPerAddress; ++i)
                held_.push_back({-1, address, ports[i % ports.size()], (i / ports.size()) % 2 == 0});
        thread_ = std::thread([this] { Loop(); });
    }
    ~StalledCrowd() {
        stop_ = true;
        thread_.join();
        for (Held& h : held_)
            if (h.fd >= 0) ::close(h.fd);
    }
    // Connections opened so far, the first ones included.
    uint64_t Opened() const { return opened_.load(); }
    static constexpr size_t kHeld = std::size(kStrangerAddresses) * kHeldPerAddress;

private:
    struct Held {
        int fd;
        const char* source;
        uint16_t port;
        bool sendsOpening;
    };

    void Open(Held& h) {
        h.fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // The port is chosen at connect, for the pair of addresses, so that
        // the many connections of one address do not run out of ports.
        ::setsockopt(h.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        timeval limit{1, 0};
        ::setsockopt(h.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_in source{}, server{};
        source.sin_family = server.sin_family = AF_INET;
        ::inet_pton(AF_INET, h.source, &source.sin_addr);
        server.sin_port = htons(h.port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(h.fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            ::connect(h.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            ::close(h.fd);
            h.fd = -1;
            return;
        }
        ++opened_;
        if (h.sendsOpening) ::send(h.fd, opening_.data(), opening_.size(), MSG_NOSIGNAL);
    }

    void Loop() {
        std::vector<pollfd> waits;
        while (!stop_) {
            for (Held& h : held_)
                if (h.fd < 0) Open(h);
            waits.clear();
            for (const Held& h : held_) waits.push_back({h.fd, POLLIN, 0});
            if (::poll(waits.data(), waits.size(), 10) <= 0) continue;
            for (size_t i = 0; i < held_.size(); ++i) {
                if (waits[i].revents == 0) continue;
                uint8_t scratch[512];
                if (::recv(held_[i].fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) continue;
                ::close(held_[i].fd);  // closed by the server: open another
                held_[i].fd = -1;
            }
        }
    }

    const Bytes opening_;
    std::vector<Held> held_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> opened_{0};
    std::thread thread_;
};

class UnverifiedClientsTest : public LibraryTest, public ::testing::WithParamInterface<bool> {
protected:
    bool Tls() const { return GetParam(); }

    void SetUp() override {
        for (const auto& [name, value] : kLimits) SetVariable(name, value);  // read when the library loads
        if (!Tls()) appData.WithoutTls();
        appData.MakeCurrent();
        tempDrive.emplace("vantry-load-gate-", 'T');
        fs::create_directories(tempDrive->Folder() / "base" / "share");
        LibraryTest::SetUp();
        if (Tls()) api.SetPeerCertFp(allowed.Fingerprint().c_str());
        const ServerPorts ports = StartServer("\\share\\", "/vantry", "T:\\base\\", [this](uint16_t port, uint32_t program) {
            return Tls() ? TlsGetPort(port, program, allowed) : GetPort(port, program);
        });
        portmap = ports.portmap;
        nfs = ports.nfs;
        ASSERT_NE(nfs, 0);
    }
    void TearDown() override {
        LibraryTest::TearDown();
        tempDrive.reset();
        for (const auto& [name, value] : kLimits) UnsetVariable(name);
    }

    // One call on a connection of its own; whether the reply came and was accepted.
    bool ServedOnce(uint16_t port, const Bytes& call) {
        std::optional<Reply> reply;
        if (Tls()) {
            std::signal(SIGPIPE, SIG_IGN);  // libssl writes to a socket the server may have closed
            TlsClient client;
            if (!client.Connect(port, &allowed) || !client.Write(call)) return false;
            if (auto record = client.ReadRecord()) reply = ParseReply(std::move(*record));
        } else {
            RpcClient client;
            if (!client.Connect(port)) return false;
            reply = client.Call(call, 10000);
        }
        return reply && reply->xid == 5 && reply->acceptStatus == 0;
    }

    TempAppData appData;
    std::optional<TempDrive> tempDrive;
    ClientIdentity allowed;
    uint16_t portmap = 0, nfs = 0;
};

TEST_P(UnverifiedClientsTest, StalledStrangersFromSeveralAddressesLeaveTheAllowedClientServed) {
    const unsigned calls = Setting("VANTRY_GATE_CALLS", 40);
    Bytes opening = Tls() ? ClientHello() : MakeCall(1, 100000, 2, 0);
    ASSERT_GT(opening.size(), 10u);
    opening.resize(opening.size() / 2);
    const Bytes getPort = MakeCall(5, 100000, 2, 3, XdrWriter().U32(100003).U32(3).U32(6).U32(0).bytes);
    const Bytes nfsNull = MakeCall(5, 100003, 3, 0);
    const ProcessHoldings baseline = ProcessHoldings::Settled();
    auto start = std::chrono::steady_clock::now();
    unsigned served = 0;
    {
        StalledCrowd crowd({portmap, nfs}, opening);
        // Every place the strangers may take is taken, and the server closes
        // theirs and they come back (bounded wait).
        for (int i = 0; i < 2000 && crowd.Opened() < 3 * StalledCrowd::kHeld; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(crowd.Opened(), 3 * StalledCrowd::kHeld);
        for (unsigned i = 0; i < calls; ++i) {
            bool ok = i % 2 == 0 ? ServedOnce(portmap, getPort) : ServedOnce(nfs, nfsNull);
            EXPECT_TRUE(ok) << "call " << i << (i % 2 == 0 ? " (PORTMAP)" : " (NFS)");
            served += ok ? 1 : 0;
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("gate (%s): %u of %u calls served, each on a new connection, while %zu addresses opened %llu "
                    "stalled connections in %.1f s\n",
                    Tls() ? "TLS" : "plain", served, calls, std::size(kStrangerAddresses),
                    static_cast<unsigned long long>(crowd.Opened()), seconds);
    }
    EXPECT_EQ(served, calls);
    // Under AddressSanitizer the thousands of TLS sessions that came and
    // went fill its quarantine and more: resident memory says nothing there.
    ExpectBackTo(baseline, !kAddressSanitizer);
}

INSTANTIATE_TEST_SUITE_P(Transport, UnverifiedClientsTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
