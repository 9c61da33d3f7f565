// Owns the threads of the live connections and holds them to the
// connection limits. Each connection is destroyed by its own thread;
// unloading the library ends them all first, so that no thread outlives the
// objects it uses.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/transport_limits.h"
#include "platform/sockets.h"
#include "platform/threads.h"

namespace vantry::net {

class ClientConnection;
class ConnectionSet;

// A place among the open connections, held for one accepted client from
// before the host is asked about it until its connection ends. It starts
// among the unverified connections and leaves them when the connection has
// shown that it may be served. Released when dropped unused.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    ConnectionSlot(ConnectionSlot&& other) noexcept;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept;
    ~ConnectionSlot();
    explicit operator bool() const { return set_ != nullptr; }

private:
    friend class ConnectionSet;
    ConnectionSlot(ConnectionSet* set, uint32_t address, uint64_t admission)
        : set_(set), address_(address), admission_(admission) {}
    ConnectionSet* set_ = nullptr;
    uint32_t address_ = 0;
    uint64_t admission_ = 0;  // its place among the unverified connections
};

class ConnectionSet {
public:
    explicit ConnectionSet(TransportLimits limits = {});
    ~ConnectionSet();
    ConnectionSet(const ConnectionSet&) = delete;
    ConnectionSet& operator=(const ConnectionSet&) = delete;

    TransportLimits Limits() const;
    // The limits for the connections accepted from now on (the host's
    // settings, read at Init); connections open already keep their places.
    void SetLimits(const TransportLimits& limits);
    RecordMemoryBudget& RecordMemory() { return recordMemory_; }

    // A slot for a new client, or an empty one (logged) when all connections,
    // or those of this client's address, are taken. When the unverified
    // connections fill their budget, the oldest one of the address that
    // holds most of them is ended to make room (logged).
    ConnectionSlot Reserve(const platform::SocketAddress& peer);
    // Starts the connection's thread, which runs its read loop and then
    // destroys it; the slot is held until then. False when no thread could
    // be started (the connection is then destroyed here and the slot freed).
    bool Launch(std::unique_ptr<ClientConnection> connection, ConnectionSlot slot);
    // How long a newcomer waits at most for the places of connections that
    // are ending.
    static constexpr uint32_t kEndingWaitMilliseconds = 1000;
    // Shuts every live connection down and joins all connection threads.
    void EndAll();
    // Open connections, and those of one address (network byte order).
    uint32_t OpenCount();
    uint32_t OpenCountOf(uint32_t address);
    // Connections that have not yet shown that they may be served.
    uint32_t UnverifiedCount();

private:
    friend class ConnectionSlot;
    // A connection on trial, in the order of admission (oldest first); its
    // connection is null until its listener has launched it.
    struct Unverified {
        uint32_t address;
        uint16_t port;
        ClientConnection* connection;
    };
    using UnverifiedMap = std::map<uint64_t, Unverified>;

    void Release(uint32_t address, uint64_t admission);
    void Serve(ClientConnection* connection, uint32_t address, uint64_t admission);
    void Shown(uint64_t admission);
    // Ends the oldest launched connection of the address that holds most
    // unverified connections (its peer into *evicted); false when there is
    // none to end.
    bool EvictOneLocked(std::string* evicted);
    UnverifiedMap::iterator EvictionCandidateLocked();
    uint32_t OpenCountOfLocked(uint32_t address) const;
    void JoinFinishedLocked(std::unique_lock<std::mutex>& lock);

    TransportLimits limits_;  // guarded by mutex_
    RecordMemoryBudget recordMemory_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<ClientConnection*, uint32_t> live_;
    std::map<std::thread::id, platform::Thread> threads_;
    std::vector<std::thread::id> finished_;
    // Slots held, in all and per client address.
    uint32_t open_ = 0;
    std::unordered_map<uint32_t, uint32_t> openPerAddress_;
    UnverifiedMap unverified_;
    // Unverified connections ended to make room, until their threads end them.
    std::unordered_set<uint64_t> ending_;
    uint64_t nextAdmission_ = 1;
};

}  // namespace vantry::net
