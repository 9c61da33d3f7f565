// The byte channel under a connection: plain TCP, or a TLS session that
// slots in behind the same three operations.
#pragma once

#include <atomic>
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
    // Sends all bytes within the channel's send limit, which bounds the whole
    // of them, not each partial write; a peer that does not take them in time
    // has its channel ended.
    virtual void Send(const uint8_t* data, uint32_t length) = 0;
    // Ends the channel; wakes a thread blocked in ReceiveExact.
    virtual void Shutdown() = 0;
};

class PlainChannel final : public IRecordChannel {
public:
    PlainChannel(platform::TcpSocket socket, uint32_t sendLimitMs)
        : socket_(std::move(socket)), sendLimitMs_(sendLimitMs) {}
    // Records already received are not handled once the channel is ended.
    int32_t ReceiveExact(uint8_t* destination, uint32_t length) override {
        if (ended_.load()) return 0;
        return socket_.ReceiveExact(destination, length);
    }
    // A peer that stops reading would hold its connection thread (and the
    // host's view of it) forever: its connection is ended instead.
    void Send(const uint8_t* data, uint32_t length) override {
        platform::Deadline deadline = platform::Deadline::After(sendLimitMs_);
        if (socket_.SendAllBefore(data, length, deadline) != int32_t(length)) Shutdown();
    }
    void Shutdown() override {
        ended_.store(true);
        socket_.Shutdown();
    }

private:
    platform::TcpSocket socket_;
    uint32_t sendLimitMs_;
    std::atomic<bool> ended_{false};
};

}  // namespace vantry::net
