// With TLS on: clients that close before, inside or just after their
// ClientHello, or once the server has begun its answer. The accept thread
// sets each up in turn, so any of them left waiting would hold up the next;
// afterwards a client with the allowed certificate is served and nothing is
// left over.
#include <openssl/ssl.h>

#include <vector>

#include "load_fixture.h"
#include "support/temp_folder.h"
#include "support/tls_peer.h"

namespace {
using namespace vantry::test;
using Bytes = std::vector<uint8_t>;

class TlsHandshakeFaultTest : public LibraryTest {
protected:
    void SetUp() override {
        appData.MakeCurrent();  // no ssl_disable marker: TLS is on
        tempDrive.emplace("vantry-load-tls-", 'T');
        fs::create_directories(tempDrive->Folder() / "base" / "share");
        LibraryTest::SetUp();
        api.SetPeerCertFp(allowed.Fingerprint().c_str());
        const ServerPorts ports =
            StartServer("\\share\\", "/vantry", "T:\\base\\",
                        [this](uint16_t port, uint32_t program) { return TlsGetPort(port, program, allowed); });
        portmap = ports.portmap;
        nfs = ports.nfs;
        ASSERT_NE(nfs, 0);
    }
    void TearDown() override {
        LibraryTest::TearDown();
        tempDrive.reset();
    }

    TempAppData appData;
    std::optional<TempDrive> tempDrive;
    ClientIdentity allowed;
    uint16_t portmap = 0, nfs = 0;
};

TEST_F(TlsHandshakeFaultTest, ClientsVanishingMidHandshakeLeaveNothingBehind) {
    const unsigned rounds = Setting("VANTRY_FAULT_ROUNDS", 20);
    const Bytes hello = ClientHello();
    ASSERT_GT(hello.size(), 10u);
    const ProcessHoldings baseline = ProcessHoldings::Settled();
    for (unsigned i = 0; i < rounds; ++i)
        for (uint16_t port : {portmap, nfs}) {
            {
                RpcClient silent(port);  // connects and goes
            }
            {
                RpcClient cut(port);  // inside the hello's record
                ASSERT_TRUE(cut.Send(hello.data(), hello.size() / 2));
            }
            {
                RpcClient hasty(port);  // a whole hello, then away before the answer
                ASSERT_TRUE(hasty.Send(hello));
            }
            {
                RpcClient reading(port);  // away once the server's answer has begun
                ASSERT_TRUE(reading.Send(hello));
                uint8_t some[64];
                ASSERT_GT(PollIn(reading.fd(), 10000), 0);
                EXPECT_GT(::recv(reading.fd(), some, sizeof some, 0), 0);
            }
        }
    EXPECT_EQ(TlsGetPort(portmap, 100003, allowed), nfs);
    ExpectBackTo(baseline);
}

}  // namespace
