// The shipped library with TLS on (no marker file): real TLS clients, and a
// real NFS client through TLS tunnels. The library's log file is switched on
// and read back.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "file_content.h"
#include "tls_library_fixture.h"

namespace {
using namespace vantry::test;
namespace fs = std::filesystem;

// A socat tunnel: plain TCP on a loopback port of its own, TLS with the
// client identity to the server's port. Ready once its port accepts.
class Tunnel {
public:
    // port_ is declared before socat_, so it is already set when the command line is built from
    // it. With `fork` one tunnel carries several connections, one after another or side by side.
    // `verify=0` makes socat take whatever certificate the server shows, so what is tested here is
    // the server's check of the client.
    Tunnel(uint16_t serverPort, const ClientIdentity& identity)
        : port_(FreePort()),
          socat_({"socat", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork",
                  "OPENSSL:127.0.0.1:" + std::to_string(serverPort) + ",cert=" + identity.CertPath() +
                      ",key=" + identity.KeyPath() + ",verify=0"}) {}
    uint16_t Port() const { return port_; }
    // The qualified name reaches the free function; unqualified, the call would find this member,
    // which takes no argument.
    bool WaitUntilListening() { return vantry::test::WaitUntilListening(port_); }

private:
    uint16_t port_;
    Background socat_;
};

TEST_F(TlsLibraryTest, OnlyPinnedTlsClientsAreServedAndTheLogShowsWhy) {
    ServerPorts ports = StartTlsServer();
    ASSERT_NE(ports.nfs, 0) << LogText();
    ASSERT_NE(ports.mount, 0);
    char fingerprint[65] = {};
    ASSERT_EQ(api.GetCertFp(fingerprint, sizeof fingerprint), 0);

    // socat with the pinned certificate gets a PORTMAP answer.
    fs::path call = appData.Path() / "getport.bin";
    // A GETPORT call: xid 3, program 100000 (PORTMAP) version 2, procedure 3. The arguments ask
    // for program 100005 (MOUNT) version 3 over protocol 6 (TCP); the final port field is unused
    // in a query and stays 0.
    std::vector<uint8_t> getport = MakeCall(3, 100000, 2, 3, XdrWriter().U32(100005).U32(3).U32(6).U32(0).bytes);
    std::ofstream(call, std::ios::binary).write(reinterpret_cast<const char*>(getport.data()), long(getport.size()));
    // `-t 3` keeps socat waiting up to three seconds for the answer after its input file has
    // ended. Both identities use this same command, so the certificate is all that differs between
    // served and refused.
    std::string socat = "socat -t 3 - OPENSSL:127.0.0.1:" + std::to_string(ports.portmap) + ",verify=0,cert=";
    std::string answer = CommandOutput(socat + allowed.CertPath() + ",key=" + allowed.KeyPath() + " < " + call.string() +
                                       " | od -An -tx1 -v");
    char hex[16];
    // The port comes back as a big-endian 32-bit word, so port 2049 would read " 00 00 08 01".
    // After the 4-byte record mark and a 24-byte reply header with an empty verifier it fills
    // bytes 28 to 31, the end of od's second row of 16, so no line break splits it.
    std::snprintf(hex, sizeof hex, " 00 00 %02x %02x", ports.mount >> 8, ports.mount & 0xFF);
    EXPECT_NE(answer.find(hex), std::string::npos) << "GETPORT answered with the MOUNT port: " << answer;

    // The stranger and the plain client get nothing.
    std::string refused = CommandOutput(socat + stranger.CertPath() + ",key=" + stranger.KeyPath() + " < " +
                                        call.string() + " | wc -c");
    EXPECT_EQ(std::stoi(refused), 0) << refused;
    // Sending can succeed because TCP takes the bytes whatever the server makes of them; the
    // refusal shows in the missing reply.
    RpcClient plain(ports.portmap);
    ASSERT_TRUE(plain.Send(getport));
    EXPECT_FALSE(plain.ReceiveRecord(2000));

    // The log lags behind the connections, so both refusals are waited for before the one snapshot
    // that the lines below are searched in.
    ASSERT_TRUE(WaitForLog("calculate peer fp:" + stranger.Fingerprint()));
    ASSERT_TRUE(WaitForLog("ssl accept failed, remoteIp:127.0.0.1"));
    std::string log = LogText();
    const std::string fp = fingerprint;
    // The fingerprint from GetCertFp must match the one logged when the certificate was made. A
    // trailing newline in an entry means the fingerprint has to end the log line, with nothing
    // after it.
    const std::vector<std::string> lines = {"GenerateLocalX509Cert2",
                                            "GenerateX509Cert, CalculateX509CustomFingerprint, fp:" + fp,
                                            "_isSslEnable true",
                                            "GetLocalX509CertFingerprint2, fp" + fp,
                                            "set peer fp:" + upper + "\n",
                                            "calculate peer fp:" + allowed.Fingerprint() + "\n",
                                            "fp is equal",
                                            "fp not equal",
                                            "verify fp failed, remoteIp:127.0.0.1, remotePort : ",
                                            "Ssl accept failed, thread exit immediately",
                                            "ssl server uninit"};
    for (const std::string& line : lines)
        EXPECT_NE(log.find(", " + line), std::string::npos) << line;
}

TEST_F(TlsLibraryTest, ACallInFragmentsIsAnsweredAsOneThroughTls) {
    ServerPorts ports = StartTlsServer();
    ASSERT_NE(ports.mount, 0) << LogText();
    const std::vector<uint8_t> getPort = MakeCall(4, 100000, 2, 3, XdrWriter().U32(100005).U32(3).U32(6).U32(0).bytes);
    TlsClient client;
    ASSERT_TRUE(client.Connect(ports.portmap, &allowed));
    const std::vector<uint8_t> wire = InFragments(getPort, {5, 0, 20});
    // A 4-byte header precedes each fragment, so 7 bytes end three bytes into the first fragment
    // of 5. The server has to join data across TLS records as well as across fragments, one of
    // them empty.
    ASSERT_TRUE(client.Write({wire.begin(), wire.begin() + 7}));  // a TLS record ends inside a fragment
    ASSERT_TRUE(client.Write({wire.begin() + 7, wire.end()}));
    auto record = client.ReadRecord();
    ASSERT_TRUE(record);
    Reply reply = ParseReply(std::move(*record));
    EXPECT_EQ(reply.xid, 4u);
    EXPECT_EQ(reply.acceptStatus, 0u);
    EXPECT_EQ(reply.Body().U32(), ports.mount);
}

TEST_F(TlsLibraryTest, NfsClientBrowsesReadsAndWritesThroughPinnedTunnelsOnly) {
    // `command -v` prints nothing for a missing program, so a machine without the tools skips the
    // test and does not fail it.
    if (CommandOutput("command -v nfs-ls").empty() || CommandOutput("command -v nfs-cp").empty())
        GTEST_SKIP() << "libnfs-utils is not installed";
    const fs::path folder = drive->Folder();
    // The sizes, 1048583 and 3145733 bytes, are odd, so with any even transfer size the last READ
    // or WRITE is a partial one.
    const std::string shared = Content((1u << 20) + 7, 1), local = Content((3u << 20) + 5, 2);
    WriteFile(folder / "docs" / "big.bin", shared);
    WriteFile(folder / "local.bin", local);
    ServerPorts ports = StartTlsServer();
    ASSERT_NE(ports.nfs, 0);
    ASSERT_NE(ports.mount, 0);

    // One session of a client through its own tunnels: a listing, a copy out
    // of the share into `readBack`, and a copy into the share as `upload`.
    struct Session {
        std::string listed;
        CommandResult read, written;
    };
    auto session = [&](const ClientIdentity& identity, const fs::path& readBack, const std::string& upload) {
        Tunnel nfs(ports.nfs, identity), mount(ports.mount, identity);
        EXPECT_TRUE(nfs.WaitUntilListening());
        EXPECT_TRUE(mount.WaitUntilListening());
        // Naming both ports keeps libnfs from asking PORTMAP, whose answer would be the server's
        // own ports and lead past the tunnels.
        const std::string query = "?version=3&nfsport=" + std::to_string(nfs.Port()) +
                                  "&mountport=" + std::to_string(mount.Port());
        const std::string url = "nfs://127.0.0.1/vantry";
        Session result;
        // The URL is quoted because `&` would otherwise end the shell command. `timeout` turns a
        // hanging client into a failed one, so a refused session cannot stall the test.
        result.listed = CommandOutput("timeout 60 nfs-ls -R '" + url + query + "'");
        result.read = RunCommand("timeout 60 nfs-cp '" + url + "/docs/big.bin" + query + "' '" + readBack.string() + "'");
        result.written = RunCommand("timeout 60 nfs-cp '" + (folder / "local.bin").string() + "' '" + url + "/" +
                                    upload + query + "'");
        return result;
    };

    const Session pinned = session(allowed, folder / "read-back.bin", "upload.bin");
    EXPECT_NE(pinned.listed.find(" docs/hello.txt"), std::string::npos) << pinned.listed;
    EXPECT_NE(pinned.listed.find(" 17 docs/hello.txt"), std::string::npos) << "its size: " << pinned.listed;
    EXPECT_NE(pinned.listed.find(" docs/inner"), std::string::npos) << pinned.listed;
    ASSERT_EQ(pinned.read.status, 0) << pinned.read.output;
    EXPECT_EQ(Sha256(ReadFile(folder / "read-back.bin")), Sha256(shared));
    ASSERT_EQ(pinned.written.status, 0) << pinned.written.output;
    EXPECT_EQ(Sha256(ReadFile(folder / "base" / "share" / "upload.bin")), Sha256(local));

    // The tunnels still report ready for the stranger: socat listens first and dials the server
    // when a client comes, so the refusal shows up in the commands and not in WaitUntilListening.
    const Session refused = session(stranger, folder / "stranger-read.bin", "stranger.bin");
    EXPECT_EQ(refused.listed.find("hello.txt"), std::string::npos) << refused.listed;
    EXPECT_NE(refused.read.status, 0) << refused.read.output;
    EXPECT_EQ(ReadFile(folder / "stranger-read.bin"), "") << "nothing of the share's data";
    EXPECT_NE(refused.written.status, 0) << refused.written.output;
    EXPECT_FALSE(fs::exists(folder / "base" / "share" / "stranger.bin"));
    EXPECT_TRUE(WaitForLog("verify fp failed, remoteIp:127.0.0.1"));
}

TEST_F(TlsLibraryTest, TheMarkerFileSwitchesTlsOffForTheNextLoad) {
    // The marker is put in place between two loads. appData is already current and logging is on,
    // so the marker is the one setting that changes.
    api.Unload();
    appData.WithoutTls();
    ASSERT_TRUE(api.Load());
    ServerPorts ports = StartServer("\\share\\", "/vantry", "T:\\base\\");  // plain PORTMAP probes
    EXPECT_NE(ports.mount, 0) << "a plain client is served";
    EXPECT_TRUE(WaitForLog(", _isSslEnable false"));
}

}  // namespace
