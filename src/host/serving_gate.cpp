#include "host/serving_gate.h"

namespace vantry::host {

void ServingGate::Open() {
    {
        std::lock_guard lock(mutex_);
        open_.store(true);
    }
    opened_.notify_all();
}

void ServingGate::WaitUntilOpen() {
    if (open_.load()) return;
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_.load(); });
}

}  // namespace vantry::host
