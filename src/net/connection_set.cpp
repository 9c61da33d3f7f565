#include "net/connection_set.h"

#include <string>
#include <utility>

#include "log/log.h"
#include "net/client_connection.h"
#include "platform/page_memory.h"

namespace vantry::net {

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)), address_(other.address_) {}

ConnectionSlot& ConnectionSlot::operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
        if (set_ != nullptr) set_->Release(address_);
        set_ = std::exchange(other.set_, nullptr);
        address_ = other.address_;
    }
    return *this;
}

ConnectionSlot::~ConnectionSlot() {
    if (set_ != nullptr) set_->Release(address_);
}

ConnectionSet::ConnectionSet(TransportLimits limits) : limits_(limits), recordMemory_(limits.recordMemoryBytes) {}

ConnectionSet::~ConnectionSet() { EndAll(); }

TransportLimits ConnectionSet::Limits() const {
    std::lock_guard lock(mutex_);
    return limits_;
}

void ConnectionSet::SetLimits(const TransportLimits& limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
    recordMemory_.SetLimit(limits.recordMemoryBytes);
}

ConnectionSlot ConnectionSet::Reserve(const platform::SocketAddress& peer) {
    std::unique_lock lock(mutex_);
    uint32_t& ofClient = openPerAddress_[peer.address];
    const char* reason = nullptr;
    uint32_t limit = 0;
    if (open_ >= limits_.maxConnections) {
        reason = "connection limit reached";
        limit = limits_.maxConnections;
    } else if (ofClient >= limits_.maxConnectionsPerClient) {
        reason = "client connection limit reached";
        limit = limits_.maxConnectionsPerClient;
    }
    if (reason != nullptr) {
        if (ofClient == 0) openPerAddress_.erase(peer.address);
        lock.unlock();
        log::Log(std::string("connection refused, ") + reason + ", remoteIp:" + platform::DottedIpv4(peer.address) +
                 ", remotePort:" + std::to_string(platform::NetworkToHost16(peer.port)) +
                 ", limit:" + std::to_string(limit));
        return {};
    }
    ++open_;
    ++ofClient;
    return ConnectionSlot(this, peer.address);
}

void ConnectionSet::Release(uint32_t address) {
    bool last;
    {
        std::lock_guard lock(mutex_);
        --open_;
        auto it = openPerAddress_.find(address);
        if (it != openPerAddress_.end() && --it->second == 0) openPerAddress_.erase(it);
        last = open_ == 0;
    }
    // With nobody connected, what the connections' threads freed on the heap
    // goes back to the system too.
    if (last) platform::ReturnFreeHeapToSystem();
}

uint32_t ConnectionSet::OpenCount() {
    std::lock_guard lock(mutex_);
    return open_;
}

uint32_t ConnectionSet::OpenCountOf(uint32_t address) {
    std::lock_guard lock(mutex_);
    auto it = openPerAddress_.find(address);
    return it == openPerAddress_.end() ? 0 : it->second;
}

bool ConnectionSet::Launch(std::unique_ptr<ClientConnection> connection, ConnectionSlot slot) {
    if (!slot) return false;
    std::unique_lock lock(mutex_);
    JoinFinishedLocked(lock);
    ClientConnection* raw = connection.get();
    uint32_t address = slot.address_;
    platform::Thread thread;
    // The thread blocks on the lock until its handle is recorded below.
    if (!thread.Start([this, raw, address] { Serve(raw, address); })) {
        lock.unlock();
        return false;  // the connection and then the slot are released on the way out
    }
    slot.set_ = nullptr;  // Serve releases it when the connection ends
    live_.emplace(connection.release(), address);
    threads_.emplace(thread.Id(), std::move(thread));
    return true;
}

void ConnectionSet::Serve(ClientConnection* raw, uint32_t address) {
    {
        std::lock_guard lock(mutex_);  // wait until Launch has recorded us
    }
    std::unique_ptr<ClientConnection> connection(raw);
    connection->Run();
    {
        std::lock_guard lock(mutex_);
        live_.erase(raw);
    }
    connection.reset();
    Release(address);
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
