// The byte channel under a connection: plain TCP, or a TLS session that
// slots in behind the same operations.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>

#include "platform/deadline.h"
#include "platform/sockets.h"

namespace vantry::net {

// What ReceiveExact returns when its deadline passed first.
constexpr int32_t kReceiveTimedOut = INT32_MIN;

// How long a wait for the socket may be in one poll, from a deadline.
inline int32_t WaitMillisecondsUntil(const platform::Deadline& deadline) {
    return int32_t(std::min<uint32_t>(deadline.RemainingMilliseconds(), INT32_MAX));
}

class IRecordChannel {
public:
    virtual ~IRecordChannel() = default;
    // Sets the channel up on the connection's own thread before the first
    // record (the TLS handshake and peer check); false refuses the client.
    virtual bool Establish() { return true; }
    // Waits for exactly length bytes into destination, until deadline at
    // most. Returns length; kReceiveTimedOut when the deadline passed first;
    // otherwise the last receive result (0: closed, negative: failure).
    virtual int32_t ReceiveExact(uint8_t* destination, uint32_t length, const platform::Deadline& deadline) = 0;
    // Whether bytes arrive (or the channel ends) within milliseconds.
    virtual bool WaitReadable(uint32_t milliseconds) = 0;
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
    int32_t ReceiveExact(uint8_t* destination, uint32_t length, const platform::Deadline& deadline) override {
        uint32_t received = 0;
        while (received < length) {
            if (ended_.load()) return 0;
            // A shut-down socket counts as ready, and its receive then says so.
            platform::Readiness ready = socket_.WaitReady(false, WaitMillisecondsUntil(deadline));
            if (ready == platform::Readiness::kTimedOut) {
                if (deadline.Passed()) return kReceiveTimedOut;
                continue;  // a wait cut to INT32_MAX milliseconds
            }
            int32_t n = socket_.Receive(destination + received, length - received);
            // A channel this side ended reads as closed, whichever thread
            // ended it while this one waited (Windows fails the receive then).
            if (n <= 0) return ended_.load() ? 0 : n;
            received += uint32_t(n);
        }
        return int32_t(received);
    }
    bool WaitReadable(uint32_t milliseconds) override {
        return socket_.WaitReady(false, int32_t(std::min<uint32_t>(milliseconds, INT32_MAX))) !=
               platform::Readiness::kTimedOut;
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
