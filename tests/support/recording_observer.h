// An observer for transport tests: keeps every record it is handed and
// answers each with a 4-byte reply.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "net/connection.h"

namespace vantry::test {

// Records every record it is handed and answers with a 4-byte reply.
class RecordingObserver final : public vantry::net::RecordHandler {
public:
    int32_t OnData(vantry::net::Connection& connection) override {
        vantry::net::RecordBuffers& s = connection.Stream();
        std::vector<uint8_t> record(s.InputBuffer(), s.InputBuffer() + s.Remaining());
        {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        }
        changed_.notify_all();
        const uint8_t reply[8] = {0x80, 0, 0, 4, 'o', 'k', '!', '!'};
        connection.SendReply(reply, sizeof reply);
        return 0;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }
    std::vector<std::vector<uint8_t>> WaitFor(size_t count) {
        std::unique_lock lock(mutex_);
        // Generous for a loaded machine; it ends as soon as the records are in.
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return records_.size() >= count; });
        return records_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<uint8_t>> records_;
};

}  // namespace vantry::test
