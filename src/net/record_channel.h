// The byte channel under a connection: plain TCP, or a TLS session that
// slots in behind the same operations.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <utility>

#include "net/caller_check.h"
#include "net/taken_bytes.h"
#include "platform/deadline.h"
#include "platform/sockets.h"

namespace vantry::net {

// What a receive returns when its deadline passed first.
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
    // Waits until bytes arrive, until deadline at most, then takes in what
    // one receive gives, at most length bytes. Returns the count (> 0);
    // kReceiveTimedOut when the deadline passed first; 0 when the peer
    // closed or the channel was ended; negative on failure.
    virtual int32_t ReceiveSome(uint8_t* destination, uint32_t length, const platform::Deadline& deadline) = 0;
    // Whether bytes arrive (or the channel ends) within milliseconds.
    virtual bool WaitReadable(uint32_t milliseconds) = 0;
    // Whether this side has ended the channel (Shutdown, or a send that
    // passed its limit).
    virtual bool Ended() const = 0;
    // Sends all bytes within the channel's send limit, which bounds the whole
    // of them, not each partial write; a peer that does not take them in time
    // has its channel ended.
    virtual void Send(const uint8_t* data, uint32_t length) = 0;
    // Ends the channel; wakes a thread blocked in ReceiveSome.
    virtual void Shutdown() = 0;
    // What the set-up showed of the caller; asked once Establish succeeded.
    virtual CallerCheck Caller() const { return CallerCheck::kNone; }
};

class PlainChannel final : public IRecordChannel {
public:
    PlainChannel(platform::TcpSocket socket, uint32_t sendLimitMs)
        : owned_(std::move(socket)), socket_(owned_), sendLimitMs_(sendLimitMs) {}
    // Over a socket the channel that made this one owns, handing out first
    // the bytes that channel took in to see how the connection opens.
    PlainChannel(platform::TcpSocket& lent, uint32_t sendLimitMs, TakenBytes& taken)
        : socket_(lent), sendLimitMs_(sendLimitMs), taken_(&taken) {}
    PlainChannel(const PlainChannel&) = delete;
    PlainChannel& operator=(const PlainChannel&) = delete;
    int32_t ReceiveSome(uint8_t* destination, uint32_t length, const platform::Deadline& deadline) override {
        if (Taken()) return ended_.load() ? 0 : int32_t(taken_->Give(destination, length));
        for (;;) {
            if (ended_.load()) return 0;
            // A look that found bytes spares this receive its own wait.
            if (std::exchange(readable_, false)) break;
            // A shut-down socket counts as ready, and its receive then says so.
            platform::Readiness ready = socket_.WaitReady(false, WaitMillisecondsUntil(deadline));
            if (ready != platform::Readiness::kTimedOut) break;
            if (deadline.Passed()) return kReceiveTimedOut;
            // else a wait cut to INT32_MAX milliseconds
        }
        int32_t n = socket_.Receive(destination, length);
        // A channel this side ended reads as closed, whichever thread ended
        // it while this one waited (Windows fails the receive then).
        return n <= 0 && ended_.load() ? 0 : n;
    }
    bool WaitReadable(uint32_t milliseconds) override {
        if (Taken()) return true;
        readable_ = socket_.WaitReady(false, int32_t(std::min<uint32_t>(milliseconds, INT32_MAX))) !=
                    platform::Readiness::kTimedOut;
        return readable_;
    }
    bool Ended() const override { return ended_.load(); }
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
    bool Taken() const { return taken_ != nullptr && taken_->Pending(); }

    platform::TcpSocket owned_;  // none when the socket is lent
    platform::TcpSocket& socket_;
    uint32_t sendLimitMs_;
    std::atomic<bool> ended_{false};
    // The last look found bytes (or the end) that no receive has taken yet.
    // Only the thread that reads looks and receives.
    bool readable_ = false;
    TakenBytes* taken_ = nullptr;  // read by the reading thread only
};

}  // namespace vantry::net
