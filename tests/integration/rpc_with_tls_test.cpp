// RPC-with-TLS as Linux's kernel client speaks it, against the shipped
// library with TLS on: the AUTH_TLS probe in clear, its STARTTLS reply, a
// TLS 1.3 handshake on the same connection with a pinned certificate, and
// MOUNT in clear for a client that cannot send it inside TLS.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "tls_library_fixture.h"

namespace {
using namespace vantry::test;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNfs = 100003, kMount = 100005, kPortmap = 100000;
constexpr uint32_t kAuthUnix = 1, kAuthTls = 7;

// The probe: NULL, credential AUTH_TLS of length 0, verifier AUTH_NONE.
Bytes Probe(uint32_t xid, uint32_t program = kNfs, uint32_t version = 3) {
    return MakeCall(xid, program, version, 0, {}, kAuthTls);
}

// What the server must answer to it, byte for byte.
Bytes StartTlsReply(uint32_t xid) {
    return XdrWriter().U32(0x80000020).U32(xid).U32(1).U32(0).U32(0).U32(8).Raw("STARTTLS", 8).U32(0).bytes;
}

Bytes MntCall(uint32_t xid, uint32_t procedure = 1) {
    return MakeCall(xid, kMount, 3, procedure, XdrWriter().String("/vantry").bytes);
}
Bytes GetAttrCall(uint32_t xid, const Bytes& handle) {
    return MakeCall(xid, kNfs, 3, 1, XdrWriter().Opaque(handle.data(), uint32_t(handle.size())).bytes);
}

// A TLS alert, or nothing at all: no RPC answer (every reply's mark has its top bit set).
bool NoRpcAnswer(const Bytes& bytes) { return bytes.empty() || bytes[0] == 0x15; }

uint16_t LocalPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The host's events, and its answer to Connect.
std::mutex gEventsLock;
std::vector<std::string> gEvents;
int32_t gConnectAnswer = 0;
int32_t RecordEvent(const char* json) {
    std::lock_guard lock(gEventsLock);
    gEvents.emplace_back(json);
    return std::string(json).find("\"Connect\"") != std::string::npos ? gConnectAnswer : 0;
}

// gnutls-cli, whose library tlshd uses for Linux's kernel, in its STARTTLS
// mode: what it is given goes out in clear until SIGALRM, then it runs its
// handshake and sends what it is given inside TLS. It prints what it
// receives, among its own lines, on standard output.
class GnutlsStartTls {
public:
    GnutlsStartTls(uint16_t port, const ClientIdentity& identity) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> arguments = {"gnutls-cli", "--starttls", "--no-ca-verification",
                                              "--x509certfile=" + identity.CertPath(),
                                              "--x509keyfile=" + identity.KeyPath(),
                                              "--priority=NORMAL:-VERS-ALL:+VERS-TLS1.3", "-p",
                                              std::to_string(port), "127.0.0.1"};
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~GnutlsStartTls() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
    }
    bool Started() const { return pid_ > 0; }
    bool Send(const Bytes& bytes) { return ::write(input_, bytes.data(), bytes.size()) == ssize_t(bytes.size()); }
    void StartTls() { ::kill(pid_, SIGALRM); }
    // Reads its output until it holds `wanted` (true), or 30 s pass.
    bool WaitFor(const Bytes& wanted) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::search(printed_.begin(), printed_.end(), wanted.begin(), wanted.end()) == printed_.end()) {
            pollfd ready{output_, POLLIN, 0};
            if (std::chrono::steady_clock::now() > end || ::poll(&ready, 1, 1000) < 0) return false;
            if (ready.revents == 0) continue;
            uint8_t buffer[4096];
            const ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) return false;
            printed_.insert(printed_.end(), buffer, buffer + n);
        }
        return true;
    }
    bool WaitFor(const std::string& text) { return WaitFor(Bytes(text.begin(), text.end())); }

private:
    pid_t pid_ = -1;
    int input_ = -1, output_ = -1;
    Bytes printed_;
};

class RpcWithTlsTest : public TlsLibraryTest {
protected:
    void SetUp() override {
        TlsLibraryTest::SetUp();
        {
            std::lock_guard lock(gEventsLock);
            gEvents.clear();
        }
        gConnectAnswer = 0;
        api.SetCallbackFunction(RecordEvent);
        ports = StartTlsServer();
        ASSERT_NE(ports.nfs, 0) << LogText();
        ASSERT_NE(ports.mount, 0);
        std::lock_guard lock(gEventsLock);
        gEvents.clear();  // those of the start-up's own PORTMAP queries
    }
    // Whether an event with this text has come (the Mount event comes on
    // the connection's thread before its reply, so waiting is for Connect).
    bool HasEvent(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            {
                std::lock_guard lock(gEventsLock);
                for (const std::string& event : gEvents)
                    if (event == text) return true;
            }
            if (std::chrono::steady_clock::now() > end) {
                for (const std::string& event : Events()) std::fprintf(stderr, "event: %s\n", event.c_str());
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(gEventsLock);
        return gEvents;
    }
    // The root's handle from a MNT answer (status first).
    static Bytes RootHandle(const Reply& reply) {
        XdrReader body = reply.Body();
        EXPECT_EQ(body.U32(), 0u) << "MNT3_OK";
        return body.Opaque();
    }
    // A probe on port with an allowed certificate, then TLS 1.3: the session.
    void OpenPinned(TlsClient& client, uint16_t port, uint32_t program) {
        Bytes reply;
        ASSERT_TRUE(client.ConnectAfterProbe(port, Probe(0x5EED, program, program == kPortmap ? 2 : 3), &reply));
        ASSERT_EQ(reply, StartTlsReply(0x5EED));
        ASSERT_TRUE(client.Handshake(&allowed));
        ASSERT_EQ(client.Version(), TLS1_3_VERSION);
    }
    static std::optional<Reply> TlsCall(TlsClient& client, const Bytes& call) {
        if (!client.Write(call)) return std::nullopt;
        auto record = client.ReadRecord();
        if (!record) return std::nullopt;
        return ParseReply(std::move(*record));
    }

    ServerPorts ports;
};

TEST_F(RpcWithTlsTest, ProbeThenTls13WithAnAllowedCertificateIsServedAndTheHostIsAskedOncePinned) {
    // Linux's client: MNT in clear on MOUNT's port, then the NFS port with the probe.
    RpcClient clearMount(ports.mount);
    auto mounted = clearMount.Call(MntCall(5));
    ASSERT_TRUE(mounted);
    ASSERT_EQ(mounted->acceptStatus, 0u);
    const Bytes root = RootHandle(*mounted);
    ASSERT_FALSE(root.empty());
    EXPECT_TRUE(HasEvent(R"({ "type" : "Mount" , "ip" : "127.0.0.1" , "point" : "\\share" , "verified" : "no" })"));

    TlsClient nfs;
    Bytes reply;
    ASSERT_TRUE(nfs.ConnectAfterProbe(ports.nfs, Probe(0x1234ABCD), &reply));
    EXPECT_EQ(reply, StartTlsReply(0x1234ABCD)) << "accepted, verifier AUTH_NONE holding STARTTLS, SUCCESS";
    ASSERT_TRUE(nfs.Handshake(&allowed)) << LogText() << ERR_error_string(ERR_get_error(), nullptr);
    EXPECT_EQ(nfs.Version(), TLS1_3_VERSION);
    auto null = TlsCall(nfs, MakeCall(6, kNfs, 3, 0));
    ASSERT_TRUE(null);
    EXPECT_EQ(null->xid, 6u);
    EXPECT_EQ(null->acceptStatus, 0u);
    auto attributes = TlsCall(nfs, GetAttrCall(7, root));
    ASSERT_TRUE(attributes);
    XdrReader body = attributes->Body();
    EXPECT_EQ(body.U32(), 0u) << "NFS3_OK";
    EXPECT_EQ(body.U32(), 2u) << "NF3DIR: the root";
    const std::string connect = R"({ "type" : "Connect" , "ip" : "127.0.0.1" , "port" : ")" +
                                std::to_string(LocalPort(nfs.Tcp().fd())) + R"(" })";
    EXPECT_TRUE(HasEvent(connect)) << "the NFS port's probe client is offered to the host once pinned";

    // MOUNT inside TLS through the probe on its own port: a verified caller.
    TlsClient mount;
    OpenPinned(mount, ports.mount, kMount);
    auto inside = TlsCall(mount, MntCall(8));
    ASSERT_TRUE(inside);
    EXPECT_EQ(RootHandle(*inside), root);
    EXPECT_TRUE(HasEvent(R"({ "type" : "Mount" , "ip" : "127.0.0.1" , "point" : "\\share" })"));
    // PORTMAP answers inside TLS 1.3 too, and its clients had their Connect at accept already.
    TlsClient portmap;
    OpenPinned(portmap, ports.portmap, kPortmap);
    auto port = TlsCall(portmap, MakeCall(9, kPortmap, 2, 3, XdrWriter().U32(kNfs).U32(3).U32(6).U32(0).bytes));
    ASSERT_TRUE(port);
    EXPECT_EQ(port->Body().U32(), ports.nfs);
}

// The TLS library of Linux's tlshd as the peer: the probe in clear, then its
// TLS 1.3 handshake with the allowed certificate, then NULL inside it.
TEST_F(RpcWithTlsTest, GnutlsAsksWithTheProbeAndIsServedInsideTls13) {
    if (CommandOutput("command -v gnutls-cli").empty()) GTEST_SKIP() << "gnutls-bin is not installed";
    GnutlsStartTls client(ports.nfs, allowed);
    ASSERT_TRUE(client.Started());
    ASSERT_TRUE(client.Send(Probe(0x4242)));
    ASSERT_TRUE(client.WaitFor(StartTlsReply(0x4242)));
    client.StartTls();
    ASSERT_TRUE(client.WaitFor("- Description: (TLS1.3")) << "its handshake, in TLS 1.3";
    ASSERT_TRUE(client.Send(MakeCall(0x4343, kNfs, 3, 0)));
    EXPECT_TRUE(client.WaitFor(XdrWriter().U32(0x80000018).U32(0x4343).U32(1).U32(0).U32(0).U32(0).U32(0).bytes))
        << "NULL answered inside TLS";
}

TEST_F(RpcWithTlsTest, WhatIsNotTheProbeAndAPinnedTls13SessionGetsNoRpcAnswer) {
    const Bytes probe = Probe(0x77);
    Bytes longer = XdrWriter().Raw(probe.data(), probe.size()).U32(0).bytes;  // an argument word behind it
    longer[3] = 0x2C;
    const Bytes unixNull = MakeCall(0x77, kNfs, 3, 0, {}, kAuthUnix);
    Bytes credentialBody = XdrWriter().U32(0x8000002C).U32(0x77).U32(0).U32(2).U32(kNfs).U32(3).U32(0)
                               .U32(kAuthTls).U32(4).U32(0).U32(0).U32(0).bytes;
    Bytes verifierTls = probe;
    verifierTls[39] = kAuthTls;  // the verifier's flavor
    struct Case {
        const char* name;
        Bytes clear;
    } clearCases[] = {
        {"AUTH_UNIX instead of AUTH_TLS (a plain NULL)", unixNull},
        {"a credential with a body", credentialBody},
        {"an AUTH_TLS verifier", verifierTls},
        {"MOUNT's probe on the NFS port", Probe(0x77, kMount, 3)},
        {"NFS version 2", Probe(0x77, kNfs, 2)},
        {"procedure 1", MakeCall(0x77, kNfs, 3, 1, {}, kAuthTls)},
        {"the probe in two fragments", InFragments(probe, {20})},
        {"the probe with an argument", longer},
        {"a GETATTR in clear", GetAttrCall(0x77, Bytes(32, 1))},
    };
    for (const Case& c : clearCases) {
        SCOPED_TRACE(c.name);
        RpcClient client(ports.nfs);
        ASSERT_TRUE(client.Send(c.clear));
        const Bytes answer = client.ReceiveUntilClosed();
        EXPECT_TRUE(NoRpcAnswer(answer)) << answer.size() << " bytes";
    }

    {
        SCOPED_TRACE("a second clear record behind the probe, before TLS");
        RpcClient client(ports.nfs);
        ASSERT_TRUE(client.Send(XdrWriter().Raw(probe.data(), probe.size()).Raw(unixNull.data(), unixNull.size()).bytes));
        const Bytes answer = client.ReceiveUntilClosed();
        ASSERT_GE(answer.size(), 36u);
        EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 36), StartTlsReply(0x77)) << "the probe alone is answered";
        EXPECT_TRUE(NoRpcAnswer(Bytes(answer.begin() + 36, answer.end())));
    }

    struct Handshake {
        const char* name;
        const ClientIdentity* identity;
        int version;
    } handshakes[] = {
        {"a TLS 1.2-only client", &allowed, TLS1_2_VERSION},
        {"no client certificate", nullptr, TLS1_3_VERSION},
        {"a certificate not allowed", &stranger, TLS1_3_VERSION},
    };
    for (const Handshake& h : handshakes) {
        SCOPED_TRACE(h.name);
        TlsClient client;
        Bytes reply;
        ASSERT_TRUE(client.ConnectAfterProbe(ports.nfs, probe, &reply));
        EXPECT_EQ(reply, StartTlsReply(0x77));
        // TLS 1.3 ends the client's handshake before the server has looked
        // at its certificate: the refusal shows as the missing answer.
        if (client.Handshake(h.identity, h.version)) {
            EXPECT_FALSE(TlsCall(client, MakeCall(10, kNfs, 3, 0)));
        }
    }
    EXPECT_TRUE(WaitForLog("calculate peer fp:" + stranger.Fingerprint()));
    EXPECT_TRUE(WaitForLog("ssl accept failed, remoteIp:127.0.0.1")) << LogText();
}

TEST_F(RpcWithTlsTest, InClearMountsPortAnswersNullMntAndUmntOnlyAndTheEventsSayTheCallerIsUnverified) {
    {
        RpcClient client(ports.mount);
        auto null = client.Call(MakeCall(1, kMount, 3, 0));
        ASSERT_TRUE(null);
        EXPECT_EQ(null->acceptStatus, 0u);
        auto mounted = client.Call(MntCall(2));
        ASSERT_TRUE(mounted);
        EXPECT_FALSE(RootHandle(*mounted).empty());
        auto unmounted = client.Call(MntCall(3, 3));
        ASSERT_TRUE(unmounted);
        EXPECT_EQ(unmounted->acceptStatus, 0u);
    }
    const std::vector<std::string> expected = {
        R"({ "type" : "Mount" , "ip" : "127.0.0.1" , "point" : "\\share" , "verified" : "no" })",
        R"({ "type" : "Umount" , "ip" : "127.0.0.1" , "point" : "\\share" , "verified" : "no"  })"};
    for (const std::string& event : expected) EXPECT_TRUE(HasEvent(event)) << event;
    for (const std::string& event : Events())
        EXPECT_EQ(event.find("\"Connect\""), std::string::npos) << "clear MOUNT clients are not offered: " << event;

    struct Case {
        const char* name;
        Bytes call;
    } refused[] = {
        {"EXPORT", MakeCall(4, kMount, 3, 5)},
        {"an NFS NULL", MakeCall(4, kNfs, 3, 0)},
        {"an NFS GETATTR", GetAttrCall(4, Bytes(32, 1))},
        {"PORTMAP GETPORT", MakeCall(4, kPortmap, 2, 3, XdrWriter().U32(kMount).U32(3).U32(6).U32(0).bytes)},
        {"a reply instead of a call", XdrWriter().U32(0x80000018).U32(4).U32(1).U32(0).U32(0).U32(0).U32(0).bytes},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        RpcClient client(ports.mount);
        ASSERT_TRUE(client.Send(c.call));
        EXPECT_TRUE(client.ReceiveUntilClosed().empty()) << "closed without an answer";
    }
    EXPECT_TRUE(WaitForLog("call refused in clear, remoteIp:127.0.0.1, program:100005, procedure:5"));

    // The seed's TLS 1.2 on the same port: a verified caller, the event as ever.
    TlsClient tunnel;
    ASSERT_TRUE(tunnel.Connect(ports.mount, &allowed));
    EXPECT_EQ(tunnel.Version(), TLS1_2_VERSION);
    auto inside = TlsCall(tunnel, MntCall(5));
    ASSERT_TRUE(inside);
    EXPECT_FALSE(RootHandle(*inside).empty());
    EXPECT_TRUE(HasEvent(R"({ "type" : "Mount" , "ip" : "127.0.0.1" , "point" : "\\share" })"));
}

TEST_F(RpcWithTlsTest, TheHostsVetoClosesAPinnedProbeClient) {
    gConnectAnswer = 1;
    TlsClient nfs;
    Bytes reply;
    ASSERT_TRUE(nfs.ConnectAfterProbe(ports.nfs, Probe(3), &reply));
    ASSERT_EQ(reply, StartTlsReply(3));
    if (nfs.Handshake(&allowed)) {
        EXPECT_FALSE(TlsCall(nfs, MakeCall(4, kNfs, 3, 0)));
    }
    EXPECT_TRUE(WaitForLog("rpc-with-tls client refused by the host, remoteIp:127.0.0.1"));
}

}  // namespace
