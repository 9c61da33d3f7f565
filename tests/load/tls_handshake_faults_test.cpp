// With TLS on: clients that close before, inside or just after their
// ClientHello, or once the server has begun its answer. The accept thread
// sets each up in turn, so any of them left waiting would hold up the next;
// afterwards a client with the allowed certificate is served and nothing is
// left over.
#include <openssl/ssl.h>

#include <vector>

#include "tls_served_fixture.h"

namespace {
using namespace vantry::test;
using Bytes = std::vector<uint8_t>;

class TlsHandshakeFaultTest : public ServedLibraryTest {
protected:
    void SetUp() override { StartServing(true, "vantry-load-tls-"); }  // no ssl_disable marker: TLS is on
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
