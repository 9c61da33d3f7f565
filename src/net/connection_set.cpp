#include "net/connection_set.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "log/log.h"
#include "net/client_connection.h"
#include "platform/page_memory.h"

namespace vantry::net {

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)), address_(other.address_), admission_(other.admission_) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        if (set_ != nullptr) set_->Release(address_, admission_);
        set_ = std::exchange(other.set_, nullptr);
        address_ = other.address_;
        admission_ = other.admission_;
    }
    return *this;
}

ConnectionSlot::~ConnectionSlot() {
    if (set_ != nullptr) set_->Release(address_, admission_);
}

namespace {
// Strangers may hold at most half of all places, so that as many stay for
// the connections that have shown they may be served.
TransportLimits WithRoomForVerified(TransportLimits limits) {
    limits.maxUnverifiedConnections =
        std::max<uint32_t>(1, std::min(limits.maxUnverifiedConnections, limits.maxConnections / 2));
    return limits;
}

std::string PeerText(uint32_t address, uint16_t port) {
    return "remoteIp:" + platform::DottedIpv4(address) + ", remotePort:" + std::to_string(platform::NetworkToHost16(port));
}
}  // namespace

ConnectionSet::ConnectionSet(TransportLimits limits)
    : limits_(WithRoomForVerified(limits)), recordMemory_(limits.recordMemoryBytes) {}

ConnectionSet::~ConnectionSet() { EndAll(); }

TransportLimits ConnectionSet::Limits() const {
    std::lock_guard lock(mutex_);
    return limits_;
}

void ConnectionSet::SetLimits(const TransportLimits& limits) {
    std::lock_guard lock(mutex_);
    limits_ = WithRoomForVerified(limits);
    recordMemory_.SetLimit(limits.recordMemoryBytes);
}

ConnectionSlot ConnectionSet::Reserve(const platform::SocketAddress& peer) {
    std::unique_lock lock(mutex_);
    const uint64_t admission = nextAdmission_++;
    const char* reason = nullptr;
    uint32_t limit = 0;
    std::string evicted;
    if (OpenCountOfLocked(peer.address) >= limits_.maxConnectionsPerClient) {
        reason = "client connection limit reached";
        limit = limits_.maxConnectionsPerClient;
    } else if (unverified_.size() >= limits_.maxUnverifiedConnections && !EvictOneLocked(&evicted)) {
        reason = "unverified connection limit reached";
        limit = limits_.maxUnverifiedConnections;
    } else {
        // Its place among the unverified is held from here, so that the
        // accept thread of another port does not take it while this one waits.
        unverified_.emplace(admission, Unverified{peer.address, peer.port, nullptr});
        // Places still held by connections that are ending come free within
        // moments: a newcomer waits for them instead of being refused for
        // them, so that strangers who reopen faster than their connections
        // end cannot fill the places that way either.
        changed_.wait_for(lock, std::chrono::milliseconds(kEndingWaitMilliseconds),
                          [this] { return open_ < limits_.maxConnections || ending_.empty(); });
        if (open_ >= limits_.maxConnections) {
            reason = "connection limit reached";
            limit = limits_.maxConnections;
        } else if (OpenCountOfLocked(peer.address) >= limits_.maxConnectionsPerClient) {
            reason = "client connection limit reached";  // taken by another port's accept meanwhile
            limit = limits_.maxConnectionsPerClient;
        }
        if (reason != nullptr) unverified_.erase(admission);
    }
    if (reason == nullptr) {
        ++open_;
        ++openPerAddress_[peer.address];
    }
    lock.unlock();
    if (!evicted.empty())
        log::Log("unverified connection ended for a newer one, " + evicted +
                 ", limit:" + std::to_string(limits_.maxUnverifiedConnections));
    if (reason != nullptr) {
        log::Log(std::string("connection refused, ") + reason + ", " + PeerText(peer.address, peer.port) +
                 ", limit:" + std::to_string(limit));
        return {};
    }
    return ConnectionSlot(this, peer.address, admission);
}

bool ConnectionSet::EvictOneLocked(std::string* evicted) {
    // Refusing the newest would leave the places to whoever reopens
    // fastest, which is the stranger; ending the oldest of the largest
    // holder gives every newcomer its turn and leaves an allowed client's
    // one or two handshakes alone.
    UnverifiedMap::iterator victim = EvictionCandidateLocked();
    if (victim == unverified_.end()) return false;
    // It holds its place among the open connections until its thread has
    // ended it, which the shutdown brings about at once.
    victim->second.connection->Shutdown();
    *evicted = PeerText(victim->second.address, victim->second.port);
    ending_.insert(victim->first);
    unverified_.erase(victim);
    return true;
}

uint32_t ConnectionSet::OpenCountOfLocked(uint32_t address) const {
    auto it = openPerAddress_.find(address);
    return it == openPerAddress_.end() ? 0 : it->second;
}

ConnectionSet::UnverifiedMap::iterator ConnectionSet::EvictionCandidateLocked() {
    std::unordered_map<uint32_t, uint32_t> held;
    for (const auto& [admission, entry] : unverified_) ++held[entry.address];
    UnverifiedMap::iterator candidate = unverified_.end();
    uint32_t most = 0;
    // Oldest first, so the first launched one of an address is its oldest,
    // and of addresses that hold as many the one with the oldest wins.
    for (auto it = unverified_.begin(); it != unverified_.end(); ++it) {
        if (it->second.connection == nullptr) continue;  // its listener is still setting it up
        uint32_t count = held[it->second.address];
        if (count > most) {
            most = count;
            candidate = it;
        }
    }
    return candidate;
}

void ConnectionSet::Shown(uint64_t admission) {
    std::lock_guard lock(mutex_);
    unverified_.erase(admission);
}

void ConnectionSet::Release(uint32_t address, uint64_t admission) {
    bool last;
    {
        std::lock_guard lock(mutex_);
        unverified_.erase(admission);
        ending_.erase(admission);
        --open_;
        auto it = openPerAddress_.find(address);
        if (it != openPerAddress_.end() && --it->second == 0) openPerAddress_.erase(it);
        last = open_ == 0;
        changed_.notify_all();  // a newcomer may wait for this place
    }
    // With nobody connected, what the connections' threads freed on the heap
    // goes back to the system too.
    if (last) platform::ReturnFreeHeapToSystem();
}

uint32_t ConnectionSet::OpenCount() {
    std::lock_guard lock(mutex_);
    return open_;
}

uint32_t ConnectionSet::UnverifiedCount() {
    std::lock_guard lock(mutex_);
    return uint32_t(unverified_.size());
}

uint32_t ConnectionSet::OpenCountOf(uint32_t address) {
    std::lock_guard lock(mutex_);
    return OpenCountOfLocked(address);
}

bool ConnectionSet::Launch(std::unique_ptr<ClientConnection> connection, ConnectionSlot slot) {
    if (!slot) return false;
    std::unique_lock lock(mutex_);
    JoinFinishedLocked(lock);
    ClientConnection* raw = connection.get();
    uint32_t address = slot.address_;
    uint64_t admission = slot.admission_;
    platform::Thread thread;
    // The thread blocks on the lock until its handle is recorded below.
    if (!thread.Start([this, raw, address, admission] { Serve(raw, address, admission); })) {
        lock.unlock();
        return false;  // the connection and then the slot are released on the way out
    }
    slot.set_ = nullptr;  // Serve releases it when the connection ends
    if (auto trial = unverified_.find(admission); trial != unverified_.end()) trial->second.connection = raw;
    live_.emplace(connection.release(), address);
    threads_.emplace(thread.Id(), std::move(thread));
    return true;
}

void ConnectionSet::Serve(ClientConnection* raw, uint32_t address, uint64_t admission) {
    {
        std::lock_guard lock(mutex_);  // wait until Launch has recorded us
    }
    std::unique_ptr<ClientConnection> connection(raw);
    connection->Run([this, admission] { Shown(admission); });
    {
        std::lock_guard lock(mutex_);
        live_.erase(raw);
        unverified_.erase(admission);  // nothing may end it once it is gone
    }
    connection.reset();
    Release(address, admission);
    std::lock_guard lock(mutex_);
    finished_.push_back(std::this_thread::get_id());
    changed_.notify_all();
}

void ConnectionSet::JoinFinishedLocked(std::unique_lock<std::mutex>& lock) {
    std::vector<platform::Thread> done;
    for (std::thread::id id : finished_) {
        auto it = threads_.find(id);
        if (it == threads_.end()) continue;
        done.push_back(std::move(it->second));
        threads_.erase(it);
    }
    finished_.clear();
    lock.unlock();
    for (platform::Thread& thread : done) thread.Join();
    lock.lock();
}

void ConnectionSet::EndAll() {
    std::unique_lock lock(mutex_);
    for (auto& [connection, address] : live_) connection->Shutdown();
    changed_.wait(lock, [this] { return live_.empty() && finished_.size() == threads_.size(); });
    JoinFinishedLocked(lock);
}

}  // namespace vantry::net
