// What a TLS session reads its ciphertext from and writes it to: the
// connection's socket, or (for fuzzing) bytes in memory. The calls are those
// of the socket, so the session drives either the same way.
#pragma once

#include <cstdint>

#include "platform/sockets.h"

namespace vantry::net {

class ITlsTransport {
public:
    virtual ~ITlsTransport() = default;
    virtual bool SetNonBlocking(bool nonBlocking) = 0;
    // As TcpSocket::WaitReady: an ended transport counts as ready.
    virtual platform::Readiness WaitReady(bool forWriting, int32_t timeoutMs) = 0;
    // > 0 bytes, 0 the peer closed, < 0 failure (see LastCallWouldBlock).
    virtual int32_t Receive(void* destination, uint32_t length) = 0;
    virtual int32_t SendSome(const void* data, uint32_t length) = 0;
    // Whether the failed Receive or SendSome just made only lacked data or room.
    virtual bool LastCallWouldBlock() const = 0;
    virtual void Shutdown() = 0;
};

// The connection's own socket.
class SocketTransport final : public ITlsTransport {
public:
    explicit SocketTransport(platform::TcpSocket socket) : socket_(std::move(socket)) {}
    bool SetNonBlocking(bool nonBlocking) override { return socket_.SetNonBlocking(nonBlocking); }
    platform::Readiness WaitReady(bool forWriting, int32_t timeoutMs) override {
        return socket_.WaitReady(forWriting, timeoutMs);
    }
    int32_t Receive(void* destination, uint32_t length) override { return socket_.Receive(destination, length); }
    int32_t SendSome(const void* data, uint32_t length) override { return socket_.SendSome(data, length); }
    bool LastCallWouldBlock() const override { return platform::LastSocketCallWouldBlock(); }
    void Shutdown() override { socket_.Shutdown(); }

private:
    platform::TcpSocket socket_;
};

}  // namespace vantry::net
