// The bounds that keep one client, or many, from using up the server: how
// many connections may be open, how many of them may not yet have shown
// that they may be served and for how long, how long one may stay without
// sending a whole record, and how much memory the records in progress may
// hold.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/sockets.h"

namespace vantry::net {

struct TransportLimits {
    // Open connections of all listeners together, and of one client address.
    uint32_t maxConnections = 256;
    uint32_t maxConnectionsPerClient = 64;
    // Connections that have not yet shown that they may be served (with TLS,
    // an allowed certificate at the end of the handshake; without, a first
    // whole record), and how long each has to show it. Kept well below
    // maxConnections (at most half of it is used), so that strangers who
    // keep reopening stalled handshakes leave room for the allowed client.
    uint32_t maxUnverifiedConnections = 32;
    uint32_t handshakeMilliseconds = 3000;
    // A connection that has sent no whole record for this long is closed
    // (0: never). NFS clients keep quiet connections open and reconnect when
    // one is closed, so this only has to be long enough not to cut a client
    // in use.
    uint32_t idleMilliseconds = 10 * 60 * 1000;
    // Bytes that the input buffers of all connections may hold at once.
    uint64_t recordMemoryBytes = 256ull * 1024 * 1024;
    // Calls of one connection taken in and handled at once, each with its
    // own record and reply buffers (a worker thread each, made as needed).
    uint32_t callsInFlight = 16;
    int listenBacklog = platform::MaxListenBacklog();
};

// The memory the records in progress hold, counted against one limit.
class RecordMemoryBudget {
public:
    explicit RecordMemoryBudget(uint64_t limit) : limit_(limit) {}
    // Takes bytes from the budget; false (nothing taken) when they would
    // pass the limit.
    bool Take(uint64_t bytes) {
        const uint64_t limit = limit_.load();
        uint64_t used = used_.load();
        do {
            if (bytes > limit || used > limit - bytes) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes));
        return true;
    }
    void Give(uint64_t bytes) { used_.fetch_sub(bytes); }
    uint64_t InUse() const { return used_.load(); }
    uint64_t Limit() const { return limit_.load(); }
    // A new limit for what is taken from now on; what is held stays held.
    void SetLimit(uint64_t limit) { limit_.store(limit); }

private:
    std::atomic<uint64_t> limit_;
    std::atomic<uint64_t> used_{0};
};

}  // namespace vantry::net
