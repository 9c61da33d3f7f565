// What a client sends over TLS, through the server's TLS session and the
// connection's record assembly into the dispatcher (see dispatch_wiring.h),
// with the ciphertext in memory instead of a socket.
//
// The first byte picks the mode:
//  - bit 0 clear: a libssl client in this process, with a certificate the
//    server pins (none when bit 1 is set), does the handshake and then sends
//    the rest of the input as plaintext, one SSL_write (one TLS record up to
//    16 KiB) per piece. A piece is a 16-bit big-endian length below 0x8000,
//    then that many bytes (the last piece takes what is left); or a length
//    from 0x8000 up, meaning (length - 0x8000) x 32 copies of the byte that
//    follows, so that small inputs make records of up to 1 MiB that arrive
//    in many pieces. So the pieces choose where RPC records and their marks
//    are cut or joined. Bit 2 gives the connection a record memory budget
//    of 512 KiB instead of the default, so that long records are refused.
//  - bit 0 set: the rest of the input is the ciphertext itself, reaching the
//    TLS record parser and the handshake.
//
// Invariants: every reply the client decrypts is one whole record with a
// last-fragment mark giving its length; the record memory charged by the
// connection is all given back when it ends.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dispatch_wiring.h"
#include "fuzz_input.h"
#include "net/client_connection.h"
#include "net/tls_session.h"
#include "net/tls_transport.h"
#include "net/transport_limits.h"
#include "security/certificate_store.h"

using namespace vantry;
using namespace vantry::fuzz;

namespace {

constexpr uint8_t kRawCiphertext = 1;
constexpr uint8_t kNoClientCertificate = 2;
constexpr uint8_t kSmallBudget = 4;
constexpr uint64_t kSmallBudgetBytes = 512 * 1024;
constexpr uint32_t kFillPiece = 0x8000;
constexpr size_t kFillUnit = 32;
constexpr size_t kMaxFilledBytes = 3 * 1024 * 1024;  // in all of an input's fills

struct SslFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    void operator()(SSL* session) const { SSL_free(session); }
};

// The client's identity (a P-256 key, so the client's part of each handshake
// costs little) and its contexts, with and without the certificate.
struct ClientContexts {
    ClientContexts() {
        security::KeyPtr key(EVP_EC_gen("P-256"));
        security::X509Ptr certificate(X509_new());
        VANTRY_FUZZ_CHECK(key && certificate && security::GenerateX509Cert(key.get(), certificate.get()) == 0);
        fingerprint = security::CalculateX509CustomFingerprint(certificate.get());
        for (auto* context : {&pinned, &anonymous}) {
            context->reset(SSL_CTX_new(TLS_client_method()));
            VANTRY_FUZZ_CHECK(*context != nullptr);
            SSL_CTX_set_min_proto_version(context->get(), TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(context->get(), TLS1_2_VERSION);
            SSL_CTX_set_verify(context->get(), SSL_VERIFY_NONE, nullptr);
        }
        VANTRY_FUZZ_CHECK(SSL_CTX_use_certificate(pinned.get(), certificate.get()) == 1 &&
                          SSL_CTX_use_PrivateKey(pinned.get(), key.get()) == 1);
    }
    std::unique_ptr<SSL_CTX, SslFree> pinned, anonymous;
    std::string fingerprint;
};

// Replies as the client decrypts them, checked record by record.
class ReplyChecker {
public:
    void Take(const uint8_t* data, size_t length) {
        bytes_.insert(bytes_.end(), data, data + length);
        while (bytes_.size() >= 4) {
            uint32_t mark = (uint32_t(bytes_[0]) << 24) | (uint32_t(bytes_[1]) << 16) | (uint32_t(bytes_[2]) << 8) |
                            bytes_[3];
            VANTRY_FUZZ_CHECK((mark & 0x80000000u) != 0);
            size_t whole = size_t(mark & 0x7FFFFFFFu) + 4;
            if (bytes_.size() < whole) break;
            bytes_.erase(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(whole));
        }
    }
    bool Empty() const { return bytes_.empty(); }

private:
    std::vector<uint8_t> bytes_;
};

// The client end: a libssl session over two memory BIOs. The server's
// transport moves it one step whenever the server waits for bytes.
class ClientPeer {
public:
    ClientPeer(SSL_CTX* context, std::vector<std::span<const uint8_t>> pieces)
        : session_(SSL_new(context)), pieces_(std::move(pieces)) {
        VANTRY_FUZZ_CHECK(session_ != nullptr);
        toServer_ = BIO_new(BIO_s_mem());
        fromServer_ = BIO_new(BIO_s_mem());
        VANTRY_FUZZ_CHECK(toServer_ != nullptr && fromServer_ != nullptr);
        BIO_up_ref(toServer_);  // one reference for the session, one for the transport
        BIO_up_ref(fromServer_);
        SSL_set_bio(session_.get(), fromServer_, toServer_);
        SSL_set_connect_state(session_.get());
    }
    ~ClientPeer() {
        BIO_free(toServer_);
        BIO_free(fromServer_);
    }
    ClientPeer(const ClientPeer&) = delete;
    ClientPeer& operator=(const ClientPeer&) = delete;

    // Bytes for the server: what is waiting, else what the next step makes;
    // 0 when the client has nothing more to say.
    int32_t Give(uint8_t* destination, uint32_t length) {
        while (BIO_ctrl_pending(toServer_) == 0)
            if (!Step()) return 0;
        return BIO_read(toServer_, destination, int(std::min<uint32_t>(length, INT_MAX)));
    }
    void Take(const uint8_t* data, uint32_t length) {
        VANTRY_FUZZ_CHECK(BIO_write(fromServer_, data, int(std::min<uint32_t>(length, INT_MAX))) == int(length));
    }
    // Decrypts what the server sent since the last call.
    void ReadReplies() {
        if (!SSL_is_init_finished(session_.get())) return;
        uint8_t buffer[16384];
        int n;
        while ((n = SSL_read(session_.get(), buffer, sizeof buffer)) > 0) replies.Take(buffer, size_t(n));
    }

    ReplyChecker replies;

private:
    // One move of the client; false when it has nothing more to send.
    bool Step() {
        SSL* session = session_.get();
        if (!SSL_is_init_finished(session)) {
            SSL_do_handshake(session);
            if (BIO_ctrl_pending(toServer_) > 0) return true;
            if (!SSL_is_init_finished(session)) return false;  // failed, or waits for what will not come
        }
        ReadReplies();
        while (next_ < pieces_.size()) {
            std::span<const uint8_t> piece = pieces_[next_++];
            if (piece.empty()) continue;
            return SSL_write(session, piece.data(), int(piece.size())) > 0;
        }
        if (closed_) return false;
        closed_ = true;
        SSL_shutdown(session);
        return BIO_ctrl_pending(toServer_) > 0;
    }

    std::unique_ptr<SSL, SslFree> session_;
    BIO* toServer_ = nullptr;
    BIO* fromServer_ = nullptr;
    std::vector<std::span<const uint8_t>> pieces_;
    size_t next_ = 0;
    bool closed_ = false;
};

// The server's transport: ready at once, never short of room. Ciphertext
// comes from the client peer or straight from the input.
class MemoryTransport final : public net::ITlsTransport {
public:
    MemoryTransport(ClientPeer* client, std::span<const uint8_t> ciphertext)
        : client_(client), ciphertext_(ciphertext) {}
    bool SetNonBlocking(bool) override { return true; }
    platform::Readiness WaitReady(bool, int32_t) override { return platform::Readiness::kReady; }
    int32_t Receive(void* destination, uint32_t length) override {
        if (ended_) return 0;
        if (client_ != nullptr) return client_->Give(static_cast<uint8_t*>(destination), length);
        uint32_t n = uint32_t(std::min<size_t>(length, ciphertext_.size()));
        std::copy_n(ciphertext_.begin(), n, static_cast<uint8_t*>(destination));
        ciphertext_ = ciphertext_.subspan(n);
        return int32_t(n);
    }
    int32_t SendSome(const void* data, uint32_t length) override {
        if (ended_) return -1;
        if (client_ != nullptr) client_->Take(static_cast<const uint8_t*>(data), length);
        return int32_t(std::min<uint32_t>(length, INT32_MAX));
    }
    bool LastCallWouldBlock() const override { return false; }
    void Shutdown() override { ended_ = true; }
    bool Ended() const { return ended_; }

private:
    ClientPeer* client_;
    std::span<const uint8_t> ciphertext_;
    bool ended_ = false;
};

// The pieces of plaintext (see the top of this file); fills are made in
// fills, which must outlive the pieces.
std::vector<std::span<const uint8_t>> Pieces(std::span<const uint8_t> plaintext,
                                             std::vector<std::vector<uint8_t>>& fills) {
    std::vector<std::span<const uint8_t>> pieces;
    size_t filled = 0;
    while (plaintext.size() >= 2) {
        uint32_t header = (uint32_t(plaintext[0]) << 8) | plaintext[1];
        plaintext = plaintext.subspan(2);
        if (header >= kFillPiece) {
            size_t length = size_t(header - kFillPiece) * kFillUnit;
            if (plaintext.empty() || length > kMaxFilledBytes - filled) break;
            filled += length;
            fills.emplace_back(length, plaintext[0]);
            pieces.emplace_back(fills.back());
            plaintext = plaintext.subspan(1);
            continue;
        }
        size_t length = std::min<size_t>(header, plaintext.size());
        pieces.push_back(plaintext.subspan(0, length));
        plaintext = plaintext.subspan(length);
    }
    return pieces;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const fs::path drive = TemporaryDrive();
    static security::CertificateStore certificates;
    static net::TlsEndpoint endpoint(certificates);
    static ClientContexts clients = [] {
        ClientContexts made;
        certificates.SetPeerCertFingerprint(made.fingerprint.c_str());
        return made;
    }();
    const uint8_t mode = data[0];
    std::vector<uint8_t> rest(data + 1, data + size);

    MakeTree(drive);
    std::optional<Wiring> wiring;
    wiring.emplace();
    std::vector<std::vector<uint8_t>> fills;  // before the client, which refers to them
    std::optional<ClientPeer> client;
    if ((mode & kRawCiphertext) == 0) {
        PlaceHandles(rest.data(), uint32_t(rest.size()), wiring->handles);
        client.emplace((mode & kNoClientCertificate) != 0 ? clients.anonymous.get() : clients.pinned.get(),
                       Pieces(rest, fills));
    }
    auto transport = std::make_unique<MemoryTransport>(client ? &*client : nullptr, std::span<const uint8_t>(rest));
    const MemoryTransport& ends = *transport;
    static const platform::SocketAddress peer = [] {
        platform::SocketAddress loopback{0, platform::HostToNetwork16(40000)};
        platform::ParseDottedIpv4("127.0.0.1", &loopback.address);
        return loopback;
    }();
    net::RecordMemoryBudget budget((mode & kSmallBudget) != 0 ? kSmallBudgetBytes
                                                              : net::TransportLimits{}.recordMemoryBytes);
    {
        net::ClientConnection connection(
            std::make_unique<net::TlsSession>(std::move(transport), peer, endpoint, net::TlsSession::Limits{1000, 1000}),
            wiring->server, peer, net::ClientConnection::Bounds{budget, 0});
        connection.Run();
        if (client) {
            client->ReadReplies();
            VANTRY_FUZZ_CHECK(client->replies.Empty() || ends.Ended());
        }
    }
    VANTRY_FUZZ_CHECK(budget.InUse() == 0);
    return 0;
}
