// TLS sessions on a listener, with real peers: the openssl command line
// client and a libssl client that chooses its record boundaries.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "net/bind_address.h"
#include "net/connection_set.h"
#include "net/listener.h"
#include "net/tls_session.h"
#include "net/ssl_switch.h"
#include "rpc/tls_probe.h"
#include "security/certificate_store.h"
#include "support/listener_fixture.h"
#include "support/tls_peer.h"

namespace {
using namespace vantry;
using namespace std::chrono_literals;

// The result is an index into LogLines(), or -1 when no line from position from on starts with
// prefix. Passing an earlier hit as from is how the tests check that lines come in order.
int FindLine(const std::string& prefix, int from = 0) { return test::LogTap::Find(prefix, from); }
bool WaitForLine(const std::string& prefix) { return test::LogTap::WaitFor(prefix); }
std::vector<std::string> LogLines() { return test::LogTap::Snapshot(); }
// bodyLength leaves out the four-byte mark in front: Record(8, fill) is 12 bytes on the wire, and
// payload starts at index 4.
std::vector<uint8_t> Record(uint32_t bodyLength, uint8_t fill) { return test::RecordOf(bodyLength, fill); }

// The store and the two client identities are made once and shared by the whole suite, while the
// endpoint is new for each test. A test that changes the store would change it for the tests after
// it.
class TlsChannelTest : public test::ListenerFixture {
protected:
    static void SetUpTestSuite() {
        certificates = new security::CertificateStore();
        allowed = new test::ClientIdentity();
        stranger = new test::ClientIdentity();
        // The colon-free upper-case form is stored lower-cased, so it matches.
        std::string upper = allowed->Fingerprint();
        // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned
        // char first.
        for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
        certificates->SetPeerCertFingerprint(upper.c_str());
        // The same fingerprint is entered a second time, so the whole suite runs with a repeated
        // entry in the store.
        certificates->SetPeerCertFingerprint(upper.c_str());
    }
    static void TearDownTestSuite() {
        delete certificates;
        delete allowed;
        delete stranger;
    }
    void SetUp() override {
        // The endpoint is set before the base set-up runs, the same order as in the tests below
        // that build their own listener and call SetTls before starting it.
        listener.SetTls(&endpoint);
        ListenerFixture::SetUp();
    }
#ifndef _WIN32
    // With /dev/null as its input, s_client meets the end of input right after connecting and
    // quits, so the call returns instead of waiting for someone to type.
    std::string SClient(const std::string& options) {
        return test::CommandOutput("openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " + options +
                                   " < /dev/null");
    }

#endif

    static security::CertificateStore* certificates;
    static test::ClientIdentity* allowed;
    static test::ClientIdentity* stranger;
    // googletest builds the fixture object only after SetUpTestSuite has run, so the pointer
    // dereferenced here is already set.
    net::TlsEndpoint endpoint{*certificates};
};
security::CertificateStore* TlsChannelTest::certificates = nullptr;
test::ClientIdentity* TlsChannelTest::allowed = nullptr;
test::ClientIdentity* TlsChannelTest::stranger = nullptr;

// With the openssl command-line client, a Linux program.
#ifndef _WIN32
TEST_F(TlsChannelTest, OnlyAPinnedClientGetsPastTheHandshake) {
    // An empty fingerprint would shorten the expected line to "calculate peer fp:", which the line
    // of any peer would match.
    ASSERT_EQ(allowed->Fingerprint().size(), 64u);
    struct Case {
        const char* name;
        std::string options;
        std::vector<std::string> lines;  // in this order
    } cases[] = {
        {"allowed", "-cert " + allowed->CertPath() + " -key " + allowed->KeyPath(),
         {"ssl server uninit", "ssl server init", "ssl server CreateAsServer", "ssl accept in, remoteIp:127.0.0.1, remotePort:",
          "SSL_accept success, remoteIp:127.0.0.1, remotePort : ", "calculate peer fp:" + allowed->Fingerprint(),
          "fp is equal"}},
        {"no certificate", "",
         {"SSL_accept success, remoteIp:127.0.0.1, remotePort : ", "not found peer certificate",
          "verify fp failed, remoteIp:127.0.0.1, remotePort : ", "Ssl accept failed, thread exit immediately",
          "ssl server uninit"}},
        {"not allowed", "-cert " + stranger->CertPath() + " -key " + stranger->KeyPath(),
         {"SSL_accept success, remoteIp:127.0.0.1, remotePort : ", "calculate peer fp:" + stranger->Fingerprint(),
          "fp not equal", "verify fp failed, remoteIp:127.0.0.1, remotePort : ",
          "Ssl accept failed, thread exit immediately", "ssl server uninit"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lines left from the case before would otherwise satisfy the searches of this one.
        test::LogTap::Clear();
        std::string output = SClient(c.options);
        // This holds for the refused clients too: the fingerprint is compared after SSL_accept has
        // succeeded, so they also see a finished TLS 1.2 handshake.
        EXPECT_NE(output.find("TLSv1.2"), std::string::npos) << output;
        ASSERT_TRUE(WaitForLine(c.lines.back()));
        int at = 0;
        for (const std::string& line : c.lines) {
            // Each search goes on from the previous hit, so a line that was logged only before its
            // predecessor counts as missing.
            at = FindLine(line, at);
            EXPECT_GE(at, 0) << "missing or out of order: " << line;
            if (at < 0) break;
        }
        EXPECT_EQ(FindLine("verify fp failed") >= 0, std::string(c.name) != "allowed");
    }
}

TEST_F(TlsChannelTest, OtherProtocolVersionsFailTheHandshake) {
    // OpenSSL 3 offers TLS 1.1 only at security level 0. Without that option such a client could
    // give up by itself, and the server would have no handshake to refuse.
    for (const char* options : {"-tls1_3", "-tls1_1 -cipher DEFAULT@SECLEVEL=0"}) {
        SCOPED_TRACE(options);
        test::LogTap::Clear();
        // The pinned certificate is used so that the protocol version is the one thing left to
        // refuse.
        std::string output = SClient(std::string(options) + " -cert " + allowed->CertPath() + " -key " + allowed->KeyPath());
        ASSERT_TRUE(WaitForLine("ssl accept failed, remoteIp:127.0.0.1, ret:")) << output;
        // The wait above has succeeded, so the index is not negative and can be used on LogLines()
        // below.
        int failed = FindLine("ssl accept failed, remoteIp:127.0.0.1, ret:");
        EXPECT_NE(LogLines()[size_t(failed)].find(", code : 1, ssl err : SSL_ERROR_SSL, winerr : "), std::string::npos)
            << LogLines()[size_t(failed)];
        EXPECT_TRUE(WaitForLine("Ssl accept failed, thread exit immediately"));
        // Checked after the thread's exit line, when this connection can no longer log a success.
        EXPECT_EQ(FindLine("SSL_accept success"), -1);
    }
}
#endif

TEST_F(TlsChannelTest, RecordsArriveWholeWhateverTheTlsRecordBoundaries) {
    test::TlsClient client;
    ASSERT_TRUE(client.Connect(port, allowed));
    std::vector<uint8_t> split = Record(12, 0x11);
    // A TLS record carries at most 16384 bytes of data, so these 40004 bytes need at least three.
    std::vector<uint8_t> large = Record(40000, 0x22);  // more than two TLS records
    std::vector<uint8_t> pieces = Record(300000, 0x66);  // taken in several receive pieces
    std::vector<uint8_t> first = Record(8, 0x33), second = Record(20, 0x44);
    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());

    // No reply is read after this write: the mark announces 12 body bytes and none has been sent
    // yet.
    ASSERT_TRUE(client.Write({split.begin(), split.begin() + 4}));  // the mark alone
    ASSERT_TRUE(client.Write({split.begin() + 4, split.end()}));
    ASSERT_TRUE(client.ReadRecord());
    ASSERT_TRUE(client.Write(large));
    ASSERT_TRUE(client.ReadRecord());
    ASSERT_TRUE(client.Write(both));  // two RPC records in one TLS record
    ASSERT_TRUE(client.ReadRecord());
    ASSERT_TRUE(client.ReadRecord());
    ASSERT_TRUE(client.Write(pieces));
    ASSERT_TRUE(client.ReadRecord());

    // The records all went over one connection, so they must be handed over in the order they were
    // written.
    std::vector<std::vector<uint8_t>> records = observer.WaitFor(5);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0], split);
    EXPECT_EQ(records[1], large);
    EXPECT_EQ(records[2], first);
    EXPECT_EQ(records[3], second);
    EXPECT_EQ(records[4], pieces);
}

// Fragments are joined inside TLS as on plain connections, wherever the TLS
// records cut them; fragments adding up to more than the buffer end the session.
TEST_F(TlsChannelTest, RecordInFragmentsArrivesAsOneRecord) {
    test::TlsClient client;
    ASSERT_TRUE(client.Connect(port, allowed));
    std::vector<uint8_t> record = Record(50000, 0);
    // Numbering starts behind the mark. As 13 is odd, any 256 neighbouring bytes all differ, so a
    // piece joined in the wrong place shows.
    for (size_t i = 4; i < record.size(); ++i) record[i] = uint8_t(i * 13);
    // The cuts are fragment lengths and the remainder forms the last fragment: 0, 100, 20000, 1
    // and then 50000 - 20101 = 29899 bytes, each behind its own mark.
    const std::vector<uint8_t> wire = test::InFragments(record, {0, 100, 20000, 1});
    // The first write holds the empty fragment's mark (4 bytes), the 100-byte fragment with its
    // mark (104) and two bytes of the third mark, 110 in all. The server has to keep half a mark
    // until the next TLS record brings the rest.
    ASSERT_TRUE(client.Write({wire.begin(), wire.begin() + 110}));  // a TLS record ends inside a fragment
    ASSERT_TRUE(client.Write({wire.begin() + 110, wire.end()}));
    ASSERT_TRUE(client.ReadRecord());
    std::vector<std::vector<uint8_t>> records = observer.WaitFor(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0] == record);

    // The body of 1048573 bytes is one more than a 1 MiB buffer can hold behind a four-byte mark.
    // The first fragment of 600000 fits; the second mark announces 448573, which passes the room
    // left by one byte.
    test::TlsClient over;
    ASSERT_TRUE(over.Connect(port, allowed));
    // The server closes as soon as the second mark shows the sum too large,
    // while the rest of the record may still be on its way: the write may or
    // may not fail, depending on how much of it was in the socket buffers.
    (void)over.Write(test::InFragments(Record(1024 * 1024 - 3, 0x21), {600000}));
    EXPECT_TRUE(over.ClosedByServer());
    // The observer is shared with the first client, whose record is the one counted here.
    EXPECT_EQ(observer.WaitFor(1).size(), 1u) << "nothing more is handed over";
}

TEST_F(TlsChannelTest, TlsConnectionWithoutAWholeRecordForTheIdleLimitIsClosed) {
    net::TransportLimits limits;
    limits.idleMilliseconds = 1000;
    // The handshake has a limit of its own, not under test here: on a loaded
    // machine (or under Wine) a handshake may take longer than the default.
    limits.handshakeMilliseconds = 60000;
    // Limits are given to a connection set when it is made, so this test needs a set and a
    // listener of its own. The set is declared first because the listener refers to it and must be
    // destroyed before it.
    net::ConnectionSet bounded(limits);
    net::Listener idleListener(bounded, bind);
    idleListener.SetTls(&endpoint);
    idleListener.SetObserver(&observer);
    const uint16_t idlePort = test::StartOnFreePort(idleListener);
    ASSERT_NE(idlePort, 0);

    test::TlsClient quiet, halfway;
    ASSERT_TRUE(quiet.Connect(idlePort, allowed));
    ASSERT_TRUE(quiet.Write(Record(8, 0x77)));
    ASSERT_TRUE(quiet.ReadRecord()) << "served first";
    ASSERT_TRUE(halfway.Connect(idlePort, allowed));
    std::vector<uint8_t> part = Record(100, 0x78);
    // The mark announces 100 body bytes, but only 50 bytes go out: the mark and 46 of the body.
    // The record never becomes whole.
    part.resize(50);
    ASSERT_TRUE(halfway.Write(part));
    EXPECT_TRUE(quiet.ClosedByServer()) << "closed after the idle limit";
    EXPECT_TRUE(halfway.ClosedByServer()) << "part of a record does not reset the limit";
    EXPECT_TRUE(WaitForLine("[CVRXBaseSocket::Run] idle limit reached, remoteIp:127.0.0.1, seconds:1"));
    // Closing a listener leaves its accepted connections running, so the set has to be ended as
    // well.
    idleListener.Close();
    bounded.EndAll();
}

TEST_F(TlsChannelTest, SilentClientHoldsNobodyUpAndIsClosedAfterTheLimit) {
    test::RpcClient silent(port);  // connects and never says a word
    ASSERT_NE(silent.fd(), test::kNoSocket);
    // The pinned client may connect only once the server is inside the silent client's handshake;
    // otherwise it could be served first and the test would show nothing.
    ASSERT_TRUE(WaitForLine("ssl accept in, remoteIp:127.0.0.1"));

    test::TlsClient pinned;
    ASSERT_TRUE(pinned.Connect(port, allowed));
    ASSERT_TRUE(pinned.Write(Record(8, 0x55)));
    EXPECT_TRUE(pinned.ReadRecord()) << "served while the silent client is still in its handshake";
    EXPECT_EQ(FindLine("ssl accept timed out"), -1) << "the pinned client did not wait for the time limit";
    EXPECT_EQ(connections.UnverifiedCount(), 1u) << "an allowed certificate leaves the unverified; silence does not";

    EXPECT_TRUE(silent.ClosedByPeer(10000));
    int timedOut = FindLine("ssl accept timed out, remoteIp:127.0.0.1, remotePort : ");
    EXPECT_GE(timedOut, 0);
    // Searching from the timeout line on shows that the timeout is reported first and the failed
    // accept after it.
    EXPECT_GE(FindLine("ssl accept failed, remoteIp:127.0.0.1, ret:", timedOut), 0);
    // The client can see the close before the server's thread has given its place back, so the
    // count is polled rather than read once.
    const auto end = std::chrono::steady_clock::now() + 60s;  // generous: its thread ends it on a loaded machine
    while (connections.UnverifiedCount() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(connections.UnverifiedCount(), 0u) << "its place is free once it has ended";
}

TEST_F(TlsChannelTest, PlainClientFailsTheHandshake) {
    test::RpcClient plain(port);
    // The mark bytes 80 00 00 08 arrive where the server looks for the header of a TLS handshake
    // record, so the accept has nothing it can parse.
    ASSERT_TRUE(plain.Send(Record(8, 0x66)));
    EXPECT_TRUE(WaitForLine("ssl accept failed, remoteIp:127.0.0.1"));
    EXPECT_FALSE(plain.ReceiveRecord(2000)) << "no reply, no record handed over";
    EXPECT_TRUE(observer.WaitFor(0).empty());
}

// The handshake limit spans the probe, its reply and the TLS 1.3 handshake:
// a client that stalls anywhere in them is closed by then and its place
// among the unverified is given back; one that finishes is served.
TEST_F(TlsChannelTest, TheHandshakeLimitBoundsTheProbeAndTheHandshakeAfterIt) {
    net::TransportLimits limits;
    limits.handshakeMilliseconds = 1000;
    net::ConnectionSet bounded(limits);
    net::Listener probeListener(bounded, bind);
    // The pair is the lowest and highest version answered, here version 3 alone, which matches the
    // call built below.
    const rpc::TlsProbe probe(100003, {3, 3});
    probeListener.SetTls(&endpoint);
    probeListener.SetStartTls(&probe);
    probeListener.SetObserver(&observer);
    const uint16_t probePort = test::StartOnFreePort(probeListener);
    ASSERT_NE(probePort, 0);
    const std::vector<uint8_t> call = test::MakeCall(9, 100003, 3, 0, {}, 7);

    test::RpcClient half(probePort), silentAfter(probePort);
    // These 20 bytes are the mark and the first four of the ten header words, so this client
    // stalls inside the probe itself.
    ASSERT_TRUE(half.Send(std::vector<uint8_t>(call.begin(), call.begin() + 20)));
    ASSERT_TRUE(silentAfter.Send(call));
    // The STARTTLS reply is a four-byte mark and a 32-byte body. Reading all of it puts this
    // client past the probe, with its handshake still to begin.
    uint8_t reply[36];
    ASSERT_TRUE(silentAfter.ReceiveExact(reply, sizeof reply, 10000)) << "STARTTLS, then nothing more from the client";
    test::TlsClient pinned;
    std::vector<uint8_t> answer;
    ASSERT_TRUE(pinned.ConnectAfterProbe(probePort, call, &answer));
    ASSERT_TRUE(pinned.Handshake(allowed));
    ASSERT_TRUE(pinned.Write(Record(8, 0x51)));
    EXPECT_TRUE(pinned.ReadRecord()) << "served while the others stall";

    EXPECT_TRUE(half.ClosedByPeer(10000));
    EXPECT_TRUE(silentAfter.ClosedByPeer(10000));
    // One such line is enough here; that both stalled clients were cut off is shown by the two
    // closes above.
    EXPECT_TRUE(WaitForLine("ssl accept timed out, remoteIp:127.0.0.1"));
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (bounded.UnverifiedCount() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(bounded.UnverifiedCount(), 0u);
    EXPECT_EQ(observer.WaitFor(1).size(), 1u) << "only the pinned client's record";
    // Listener and connections are ended while the probe, which leaves scope before either of
    // them, still exists.
    probeListener.Close();
    bounded.EndAll();
}

TEST(SslSwitch, TheMarkerSwitchesTlsOffAndTheFolderIsMade) {
    test::TempAppData appData;
    // This test has no ListenerFixture, so it makes its own tap, and does so before the first load
    // because the last check compares the complete list of lines.
    test::LogTap tap;
    // The first load finds no marker and returns true; it also creates the folder that the next
    // line looks for.
    EXPECT_TRUE(net::LoadSslSwitch(appData.Text()));
    EXPECT_TRUE(std::filesystem::is_directory(appData.Path() / "Lumaro" / "cert"));
    appData.WithoutTls();
    EXPECT_FALSE(net::LoadSslSwitch(appData.Text()));
    EXPECT_TRUE(net::LoadSslSwitch("")) << "no folder, no marker: TLS stays on";
    // Each load logs its result exactly once, and the comparison of whole lists fails on any
    // additional line.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"_isSslEnable true", "_isSslEnable false", "_isSslEnable true"}));
}

}  // namespace
