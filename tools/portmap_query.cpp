/*
 * Asks a server's PORTMAP over TCP which ports serve NFS and MOUNT, first inside TLS and, when no
 * handshake comes about, again in plain text. LearnPorts drives this: AskOverTls connects,
 * compares the server's fingerprint and only then sends calls, and its outcome decides whether the
 * plain attempt follows. Both attempts share one GETPORT exchange, since AskBoth and GetPort see
 * the connection only as a RecordLink that moves whole byte counts. Results gather in one
 * LearntPorts, whose known becomes true only when both ports arrived.
 */
#include "portmap_query.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <memory>
#include <optional>
#include <vector>

#include "net/record_mark.h"
#include "platform/sockets.h"
#include "rpc/program_numbers.h"
#include "security/subject_names.h"

namespace vantry::host {

namespace {

using platform::TcpSocket;

// A server on this machine answers at once; the limit only keeps a server
// that never answers from holding the program at start.
constexpr uint32_t kAnswerLimitMs = 10000;
// The peer states the length that sizes GetPort's buffer, hence the cap. A reply with a 400-byte
// verifier takes 20 + 400 + 8 = 428 bytes and still fits.
constexpr uint32_t kMaxReplyLength = 512;  // a GETPORT reply is 28 bytes
constexpr const char* kCheckAddress = "check that --address belongs to this machine and no firewall blocks the port";

// Both directions of one connection, plain or inside TLS.
class RecordLink {
public:
    virtual ~RecordLink() = default;
    virtual bool SendAll(const uint8_t* bytes, size_t length) = 0;
    virtual bool ReceiveExact(uint8_t* bytes, size_t length) = 0;
};

class PlainLink final : public RecordLink {
public:
    explicit PlainLink(TcpSocket& socket) : socket_(socket) {}
    bool SendAll(const uint8_t* bytes, size_t length) override {
        return socket_.SendAll(bytes, uint32_t(length)) == int32_t(length);
    }
    bool ReceiveExact(uint8_t* bytes, size_t length) override {
        return socket_.ReceiveExact(bytes, uint32_t(length)) == int32_t(length);
    }

private:
    TcpSocket& socket_;
};

class TlsLink final : public RecordLink {
public:
    explicit TlsLink(SSL* session) : session_(session) {}
    // Without partial-write mode SSL_write returns the full length or fails, so no loop is needed
    // here.
    bool SendAll(const uint8_t* bytes, size_t length) override {
        return SSL_write(session_, bytes, int(length)) == int(length);
    }
    // SSL_read gives at most one TLS record's data per call, so a message may come in pieces. Zero
    // or less means closed, failed or past the socket's time limit.
    bool ReceiveExact(uint8_t* bytes, size_t length) override {
        while (length > 0) {
            int n = SSL_read(session_, bytes, int(length));
            if (n <= 0) return false;
            bytes += n;
            length -= size_t(n);
        }
        return true;
    }

private:
    SSL* session_;
};

// Reads a big-endian word, as XDR stores it: 00 00 08 01 gives 2049. The caller must have checked
// that offset + 4 bytes exist.
uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    return uint32_t(bytes[offset]) << 24 | uint32_t(bytes[offset + 1]) << 16 | uint32_t(bytes[offset + 2]) << 8 |
           bytes[offset + 3];
}

void AppendWord(std::vector<uint8_t>& bytes, uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(uint8_t(word >> shift));
}

// One GETPORT call for a program's version 3 over TCP; the port, or none
// when the server gives no answer, a malformed one, or port 0 (not known).
std::optional<uint32_t> GetPort(RecordLink& link, uint32_t xid, uint32_t program) {
    std::vector<uint8_t> call;
    // xid, CALL, RPC 2, PORTMAP 2 GETPORT, AUTH_NONE credential and verifier, program, version 3, TCP, port
    for (uint32_t word : {xid, 0u, 2u, rpc::kPortmapProgram, 2u, 3u, 0u, 0u, 0u, 0u, program, 3u, 6u, 0u})
        AppendWord(call, word);
    std::vector<uint8_t> record;
    // The fourteen words make a 56-byte call, and the 4-byte mark ahead of it tells the server
    // where the record ends; all 60 bytes go out in one send.
    AppendWord(record, net::MarkOfWholeRecord(uint32_t(call.size())));
    record.insert(record.end(), call.begin(), call.end());
    if (!link.SendAll(record.data(), record.size())) return std::nullopt;

    std::vector<uint8_t> mark(4);
    if (!link.ReceiveExact(mark.data(), mark.size())) return std::nullopt;
    uint32_t markWord = WordAt(mark, 0);
    uint32_t length = net::FragmentLength(markWord);
    // Only a reply in a single fragment is taken. The lower bound of 24 keeps the fixed words read
    // below, up to offset 19, inside the buffer.
    if (!net::IsLastFragment(markWord) || length < 24 || length > kMaxReplyLength) return std::nullopt;
    std::vector<uint8_t> reply(length);
    if (!link.ReceiveExact(reply.data(), reply.size())) return std::nullopt;
    // xid, REPLY, MSG_ACCEPTED, verifier (flavour, length, body), SUCCESS, port
    if (WordAt(reply, 0) != xid || WordAt(reply, 4) != 1 || WordAt(reply, 8) != 0) return std::nullopt;
    uint32_t verifierLength = WordAt(reply, 16);
    // RPC limits a verifier body to 400 bytes. Checking before the rounding also keeps a huge
    // length from wrapping where size_t has 32 bits.
    if (verifierLength > 400) return std::nullopt;
    // XDR pads the body to a multiple of four. An empty verifier puts the status at 20 and the
    // port at 24; a 5-byte one is padded to 8 and moves them to 28 and 32.
    size_t status = 20 + ((size_t(verifierLength) + 3) & ~size_t(3));
    if (status + 8 > reply.size() || WordAt(reply, status) != 0) return std::nullopt;
    uint32_t port = WordAt(reply, status + 4);
    if (port == 0 || port > 65535) return std::nullopt;
    return port;
}

// The xids differ so that one reply cannot pass for the other. When the first call fails the
// second is skipped, because the stream may be closed or stopped inside a record. An NFS port that
// did arrive is stored even if known stays false.
void AskBoth(RecordLink& link, LearntPorts* learnt) {
    std::optional<uint32_t> nfs = GetPort(link, 1, rpc::kNfsProgram);
    std::optional<uint32_t> mount = nfs ? GetPort(link, 2, rpc::kMountProgram) : std::nullopt;
    learnt->known = nfs && mount;
    learnt->nfs = nfs.value_or(0);
    learnt->mount = mount.value_or(0);
}

// A connected socket to PORTMAP whose waits are bounded; !Valid() when the
// address is none or nobody listens.
TcpSocket Connect(const std::string& address, uint32_t portmapPort) {
    platform::SocketAddress server;
    if (!platform::ParseDottedIpv4(address.c_str(), &server.address)) return TcpSocket();
    if (server.address == 0) platform::ParseDottedIpv4("127.0.0.1", &server.address);
    server.port = platform::HostToNetwork16(uint16_t(portmapPort));
    TcpSocket socket = TcpSocket::Create();
    if (!socket.Valid() || !socket.Connect(server)) return TcpSocket();
#ifdef _WIN32
    DWORD limit = kAnswerLimitMs;  // Winsock takes milliseconds
    for (int option : {SO_SNDTIMEO, SO_RCVTIMEO})
        ::setsockopt(SOCKET(socket.NativeHandle()), SOL_SOCKET, option, reinterpret_cast<const char*>(&limit),
                     sizeof limit);
#else
    // The limit applies to each blocking send or receive, those of the TLS handshake included, not
    // to the exchange as a whole; 10000 ms becomes 10 s and 0 µs.
    timeval limit{kAnswerLimitMs / 1000, 0};
    for (int option : {SO_SNDTIMEO, SO_RCVTIMEO})
        ::setsockopt(int(socket.NativeHandle()), SOL_SOCKET, option, &limit, sizeof limit);
#endif
    return socket;
}

// The certificate in PEM form, as socat and stunnel read it; empty when it
// cannot be written.
std::string CertificatePem(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> memory(BIO_new(BIO_s_mem()), &BIO_free);
    if (!memory || PEM_write_bio_X509(memory.get(), certificate) != 1) return std::string();
    char* data = nullptr;
    const long length = BIO_get_mem_data(memory.get(), &data);
    return length > 0 ? std::string(data, size_t(length)) : std::string();
}

struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SessionFree {
    void operator()(SSL* session) const { SSL_free(session); }
};

// Only kNoHandshake leads LearnPorts to ask again in plain text; it also covers a context or
// session that could not be set up.
enum class TlsOutcome { kNoConnection, kNoHandshake, kOtherServer, kSession };

// Asks over TLS; kSession means the server runs TLS (whether or not it
// answered, as *learnt says).
TlsOutcome AskOverTls(const std::string& address, uint32_t portmapPort, const HostIdentity& identity,
                      const std::string& serverFingerprint, LearntPorts* learnt) {
    std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_client_method()));
    if (!context || SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(context.get(), identity.Certificate()) != 1 ||
        SSL_CTX_use_PrivateKey(context.get(), identity.Key()) != 1)
        return TlsOutcome::kNoHandshake;
    // The server's certificate is self-signed; it is checked by its
    // fingerprint below instead of a chain.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    TcpSocket socket = Connect(address, portmapPort);
    if (!socket.Valid()) return TlsOutcome::kNoConnection;
    // Declared after the socket, so it is freed first; SSL_set_fd does not hand the session
    // ownership of the descriptor.
    std::unique_ptr<SSL, SessionFree> session(SSL_new(context.get()));
    if (!session || SSL_set_fd(session.get(), int(socket.NativeHandle())) != 1 || SSL_connect(session.get()) != 1)
        return TlsOutcome::kNoHandshake;
    // A borrowed pointer, valid while the session lives. The fingerprint is compared before
    // GETPORT goes out, so another server's certificate or ports never reach *learnt.
    X509* server = SSL_get0_peer_certificate(session.get());
    if (CertificateFingerprint(server) != serverFingerprint) return TlsOutcome::kOtherServer;
    learnt->serverCertificate = CertificatePem(server);
    char commonName[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(server), NID_commonName, commonName, sizeof commonName) > 0)
        learnt->serverName = commonName;
    const security::SubjectNames names = security::SubjectNamesOf(server);
    learnt->certifiedHost = !names.addresses.empty() ? names.addresses[0]
                            : !names.dnsNames.empty() ? names.dnsNames[0]
                                                      : std::string();
    TlsLink link(session.get());
    AskBoth(link, learnt);
    SSL_shutdown(session.get());
    return TlsOutcome::kSession;
}

}  // namespace

LearntPorts LearnPorts(const std::string& address, uint32_t portmapPort, const HostIdentity& identity,
                       const std::string& serverFingerprint) {
    LearntPorts learnt;
    const std::string where = "PORTMAP on " + address + ":" + std::to_string(portmapPort);
    // A refused connection would most likely be refused again in plain text, and a server with the
    // wrong certificate must not supply ports, so both outcomes return at once.
    switch (AskOverTls(address, portmapPort, identity, serverFingerprint, &learnt)) {
        case TlsOutcome::kSession:
            learnt.tls = true;
            if (!learnt.known)
                learnt.failure = where + " completed the TLS handshake but did not answer GETPORT for NFS and MOUNT "
                                         "(it did not accept this program's own certificate)";
            // Set on success too, so a caller must tell failure by known, not by a hint being
            // present.
            learnt.hint = "run vantry-host again; with <app data>/Lumaro/logs/debug the library's log says why";
            return learnt;
        case TlsOutcome::kOtherServer:
            learnt.failure = where + " is another server: its certificate is not the library's";
            learnt.hint = "another program answers on that port: choose a free --portmap-port";
            return learnt;
        case TlsOutcome::kNoConnection:
            learnt.failure = "nobody accepts connections at " + where;
            learnt.hint = kCheckAddress;
            return learnt;
        case TlsOutcome::kNoHandshake:
            break;  // TLS switched off, most likely: ask in plain text
    }
    // A fresh connection, since the first may have carried handshake bytes. learnt still holds its
    // defaults here, because AskOverTls fills it only after the fingerprint matched.
    TcpSocket socket = Connect(address, portmapPort);
    if (socket.Valid()) {
        PlainLink link(socket);
        AskBoth(link, &learnt);
    }
    if (!learnt.known) {
        learnt.failure = "the server does not tell its NFS and MOUNT ports through " + where +
                         " (asked inside TLS and in plain text)";
        learnt.hint = kCheckAddress;
    }
    return learnt;
}

}  // namespace vantry::host
