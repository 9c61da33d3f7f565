#include "net/connection_set.h"

#include "net/base_socket.h"

namespace vantry::net {

ConnectionSet::~ConnectionSet() { EndAll(); }

bool ConnectionSet::Launch(std::unique_ptr<CVRXBaseSocket> connection) {
    std::unique_lock lock(mutex_);
    JoinFinishedLocked(lock);
    CVRXBaseSocket* raw = connection.get();
    platform::Thread thread;
    // The thread blocks on the lock until its handle is recorded below.
    if (!thread.Start([this, raw] { Serve(raw); })) return false;
    live_.insert(connection.release());
    threads_.emplace(thread.Id(), std::move(thread));
    return true;
}

void ConnectionSet::Serve(CVRXBaseSocket* raw) {
    {
        std::lock_guard lock(mutex_);  // wait until Launch has recorded us
    }
    std::unique_ptr<CVRXBaseSocket> connection(raw);
    connection->Run();
    {
        std::lock_guard lock(mutex_);
        live_.erase(raw);
    }
    connection.reset();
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
    for (CVRXBaseSocket* connection : live_) connection->Shutdown();
    changed_.wait(lock, [this] { return live_.empty() && finished_.size() == threads_.size(); });
    JoinFinishedLocked(lock);
}

}  // namespace vantry::net
