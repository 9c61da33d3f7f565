// What a TLS session reads its ciphertext from and writes it to: the
// connection's socket, or (for fuzzing) bytes in memory. The calls are those
// of the socket, so the session drives either the same way.
#pragma once

#include <cstdint>

#include "net/taken_bytes.h"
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

// The connection's own socket, or one lent by the channel that owns it with
// the bytes that channel takes in to see how the connection opens (they are
// handed out before the socket is read).
class SocketTransport final : public ITlsTransport {
public:
    explicit SocketTransport(platform::TcpSocket socket) : owned_(std::move(socket)), socket_(owned_) {}
    SocketTransport(platform::TcpSocket& lent, TakenBytes& taken) : socket_(lent), taken_(&taken) {}
    SocketTransport(const SocketTransport&) = delete;
    SocketTransport& operator=(const SocketTransport&) = delete;
    bool SetNonBlocking(bool nonBlocking) override { return socket_.SetNonBlocking(nonBlocking); }
    platform::Readiness WaitReady(bool forWriting, int32_t timeoutMs) override {
        if (!forWriting && Taken()) return platform::Readiness::kReady;
        return socket_.WaitReady(forWriting, timeoutMs);
    }
    int32_t Receive(void* destination, uint32_t length) override {
        if (Taken()) return int32_t(taken_->Give(destination, length));
        return socket_.Receive(destination, length);
    }
    int32_t SendSome(const void* data, uint32_t length) override { return socket_.SendSome(data, length); }
    bool LastCallWouldBlock() const override { return platform::LastSocketCallWouldBlock(); }
    void Shutdown() override { socket_.Shutdown(); }

private:
    bool Taken() const { return taken_ != nullptr && taken_->Pending(); }

    platform::TcpSocket owned_;  // none when the socket is lent
    platform::TcpSocket& socket_;
    TakenBytes* taken_ = nullptr;  // OpenSSL's calls on it come one at a time (the session lock)
};

}  // namespace vantry::net
