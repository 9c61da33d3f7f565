// The TLS 1.2 session of one connection: a second IRecordChannel, so record
// assembly and the reply path stay as they are for plain TCP.
//
// The socket is driven non-blocking through a BIO of our own (sends never
// raise SIGPIPE), and every OpenSSL call waits for its socket with a
// deadline where one applies: the handshake (so a silent client is closed
// after the handshake time limit), each reply (so a client that takes no
// replies is cut off after the send time limit) and each record (the
// connection's idle limit), as on plain connections.
#pragma once

#include <openssl/bio.h>
#include <openssl/types.h>

#include <cstdint>
#include <memory>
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
    // 0 when the handshake succeeded and the peer is allowed, else 1.
    int32_t Accept(const std::string& ip, uint16_t port);
    // Reads at most wanted bytes, waiting for them until the receive
    // deadline. 0, or the OpenSSL error code of the failing call.
    int32_t Recv(uint8_t* destination, uint32_t wanted, int32_t* count);
    // The result of the write: length on success, 0 or negative on failure.
    int32_t Write(const uint8_t* data, int32_t length);
    void Uninit();

    // IRecordChannel
    bool Establish() override;
    int32_t ReceiveExact(uint8_t* destination, uint32_t length, const platform::Deadline& deadline) override;
    bool WaitReadable(uint32_t milliseconds) override;
    void Send(const uint8_t* data, uint32_t length) override;
    void Shutdown() override { socket_->Shutdown(); }

private:
    // Runs one OpenSSL call until it completes, waiting for the socket while
    // it wants to read or write, at most until deadline (negative: none).
    // Returns its last result; *code is SSL_get_error's (0 on success).
    template <typename Call>
    int Run(Call call, int64_t deadline, int* code);
    std::string ErrorTail(int code) const;

    std::unique_ptr<ITlsTransport> socket_;  // the connection's socket unless a transport was given
    std::string ip_;
    uint16_t port_;
    const TlsEndpoint& endpoint_;
    Limits limits_;
    SSL_CTX* context_ = nullptr;
    SSL* session_ = nullptr;
    int32_t lastSocketError_ = 0;
    int64_t receiveDeadline_ = -1;  // what Recv's waits end at (-1: none)
    bool timedOut_ = false;
};

}  // namespace vantry::net
