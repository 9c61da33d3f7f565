// The byte channel under a connection: plain TCP, or a TLS session that
// slots in behind the same three operations.
#pragma once

#include <cstdint>

#include "platform/sockets.h"

namespace vantry::net {

class IRecordChannel {
public:
    virtual ~IRecordChannel() = default;
    // Sets the channel up on the connection's own thread before the first
    // record (the TLS handshake and peer check); false refuses the client.
    virtual bool Establish() { return true; }
    // Waits for exactly length bytes into destination. Returns length, or
    // the last receive result (0: closed, negative: failure) when it ends early.
    virtual int32_t ReceiveExact(uint8_t* destination, uint32_t length) = 0;
    virtual void Send(const uint8_t* data, uint32_t length) = 0;
    // Ends the channel; wakes a thread blocked in ReceiveExact.
    virtual void Shutdown() = 0;
};

class PlainChannel final : public IRecordChannel {
public:
    explicit PlainChannel(platform::TcpSocket socket) : socket_(std::move(socket)) {}
    int32_t ReceiveExact(uint8_t* destination, uint32_t length) override {
        return socket_.ReceiveExact(destination, length);
    }
    // A peer that does not take its reply within the send time-out would hold
    // the dispatch lock for every client: its connection is ended instead.
    void Send(const uint8_t* data, uint32_t length) override {
        if (socket_.SendAll(data, length) != int32_t(length)) socket_.Shutdown();
    }
    void Shutdown() override { socket_.Shutdown(); }

private:
    platform::TcpSocket socket_;
};

}  // namespace vantry::net
