// Owns the threads of the live connections. Each connection is destroyed by
// its own thread; unloading the library ends them all first, so that no
// thread outlives the objects it uses.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/threads.h"

namespace vantry::net {

class CVRXBaseSocket;

class ConnectionSet {
public:
    ~ConnectionSet();
    // Starts the connection's thread, which runs its read loop and then
    // destroys it. False when no thread could be started (the connection is
    // then destroyed here).
    bool Launch(std::unique_ptr<CVRXBaseSocket> connection);
    // Shuts every live connection down and joins all connection threads.
    void EndAll();

private:
    void Serve(CVRXBaseSocket* connection);
    void JoinFinishedLocked(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_set<CVRXBaseSocket*> live_;
    std::map<std::thread::id, platform::Thread> threads_;
    std::vector<std::thread::id> finished_;
};

}  // namespace vantry::net
