// A point in time by which a whole operation must be done. One deadline
// spans every wait of the operation (each partial send of a reply, each
// socket write a TLS record needs), so a peer that takes its data a few bytes
// at a time cannot stretch the limit.
#pragma once

#include <chrono>
#include <cstdint>

namespace vantry::platform {

class Deadline {
public:
    static Deadline After(uint32_t milliseconds) {
        return Deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds));
    }
    bool Passed() const { return std::chrono::steady_clock::now() >= end_; }
    // Milliseconds left, rounded up so that a wait never ends early; 0 once passed.
    uint32_t RemainingMilliseconds() const {
        auto left = end_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return 0;
        return uint32_t(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }

private:
    explicit Deadline(std::chrono::steady_clock::time_point end) : end_(end) {}
    std::chrono::steady_clock::time_point end_;
};

}  // namespace vantry::platform
