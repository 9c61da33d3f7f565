// The TLS session of one connection: a second IRecordChannel, so record
// assembly and the reply path stay as they are for plain TCP. TLS 1.2 for a
// client that opens with its handshake; TLS 1.3 for one that asked first
// with the RPC-with-TLS probe (see OpeningChannel).
//
// The socket is driven non-blocking through a BIO of our own (sends never
// raise SIGPIPE), and every OpenSSL call waits for its socket with a
// deadline where one applies: the handshake (so a silent client is closed
// after the handshake time limit), each reply (so a client that takes no
// replies is cut off after the send time limit) and each record (the
// connection's idle limit), as on plain connections.
//
// One SSL object may not be used by two threads at once, and a connection
// reads on its own thread while its calls' workers send: every OpenSSL call
// on the session runs under the session lock, which is never held while a
// thread waits for its socket. So a read that wants more bytes leaves the
// session free for a reply, and a reply that waits for room leaves it free
// for reads (the two halves of a TLS 1.2 session without renegotiation keep
// their own state, as do those of a TLS 1.3 session that sends no tickets).
// Replies themselves come one at a time (the connection's send lock).
#pragma once

#include <openssl/bio.h>
#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/record_channel.h"
#include "net/tls_transport.h"
#include "platform/sockets.h"

namespace vantry::security {
class CertificateStore;
}

namespace vantry::net {

// What every TLS connection shares: the local certificate and key with the
// allowed peers, and the socket glue OpenSSL reads and writes through. It
// must outlive every connection made with it.
class TlsEndpoint {
public:
    explicit TlsEndpoint(const security::CertificateStore& certificates);
    ~TlsEndpoint();
    TlsEndpoint(const TlsEndpoint&) = delete;
    TlsEndpoint& operator=(const TlsEndpoint&) = delete;

    const security::CertificateStore& Certificates() const { return certificates_; }
    BIO_METHOD* SocketMethod() const { return method_; }

private:
    const security::CertificateStore& certificates_;
    BIO_METHOD* method_ = nullptr;
};

// The name of an SSL_get_error code, "unknow" for others.
const char* SslErrorName(int code);

// The one protocol version a session speaks.
enum class TlsVersion { k12, k13 };

class TlsSession final : public IRecordChannel {
public:
    struct Limits {
        uint32_t handshakeMs;
        uint32_t sendMs;
    };
    TlsSession(platform::TcpSocket socket, const platform::SocketAddress& peer, const TlsEndpoint& endpoint,
               Limits limits);
    // The same over another transport (bytes in memory, for fuzzing).
    TlsSession(std::unique_ptr<ITlsTransport> transport, const platform::SocketAddress& peer,
               const TlsEndpoint& endpoint, Limits limits);
    ~TlsSession() override;

    // The set-up steps, in the order Establish runs them.
    void Init();
    bool CreateAsServer();  // false when no context could be made
    // The session on the socket, nothing read yet; false when none could be made.
    bool Open(const std::string& ip, uint16_t port);
    // 0 when the handshake in version succeeded before deadline and the peer is allowed, else 1.
    int32_t Accept(TlsVersion version, const platform::Deadline& deadline);
    // The result of the write: length on success, 0 or negative on failure.
    int32_t Write(const uint8_t* data, int32_t length);
    void Uninit();

    // The first steps (up to Open), then the handshake: the set-up in two,
    // so that what the client opens with can be looked at in between.
    bool Prepare();
    bool Handshake(TlsVersion version, const platform::Deadline& deadline);

    // IRecordChannel: Establish is TLS 1.2 within the handshake limit.
    bool Establish() override;
    int32_t ReceiveSome(uint8_t* destination, uint32_t length, const platform::Deadline& deadline) override;
    bool WaitReadable(uint32_t milliseconds) override;
    bool Ended() const override { return ended_.load(); }
    void Send(const uint8_t* data, uint32_t length) override;
    void Shutdown() override;
    CallerCheck Caller() const override { return CallerCheck::kPinned; }

private:
    // How one OpenSSL call ended.
    struct Outcome {
        int result = 0;
        int code = 0;  // SSL_get_error's (0 on success)
        int32_t socketError = 0;
        bool timedOut = false;
    };
    // Runs one OpenSSL call until it completes, each try under the session
    // lock, waiting for the socket outside it while the call wants to read
    // or write, at most until deadline (negative: none).
    template <typename Call>
    Outcome Run(Call call, int64_t deadline);
    // Reads at most wanted bytes until deadline; *count the bytes read.
    Outcome Read(uint8_t* destination, uint32_t wanted, int64_t deadline, int32_t* count);
    static std::string ErrorTail(const Outcome& outcome);

    std::unique_ptr<ITlsTransport> socket_;  // the connection's socket unless a transport was given
    std::string ip_;
    uint16_t port_;
    const TlsEndpoint& endpoint_;
    Limits limits_;
    SSL_CTX* context_ = nullptr;
    SSL* session_ = nullptr;
    std::mutex sessionLock_;  // around every OpenSSL call on session_ once it is shared
    std::atomic<bool> ended_{false};
};

}  // namespace vantry::net
