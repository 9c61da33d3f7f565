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
    // A deadline that never passes.
    static Deadline Never() { return Deadline(std::chrono::steady_clock::time_point::max()); }
    bool IsNever() const { return end_ == std::chrono::steady_clock::time_point::max(); }
    bool Passed() const { return !IsNever() && std::chrono::steady_clock::now() >= end_; }
    // Milliseconds left, rounded up so that a wait never ends early; 0 once
    // passed, at most UINT32_MAX (Never: always UINT32_MAX).
    uint32_t RemainingMilliseconds() const {
        if (IsNever()) return UINT32_MAX;
        auto left = end_ - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return 0;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms >= int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(ms);
    }

private:
    explicit Deadline(std::chrono::steady_clock::time_point end) : end_(end) {}
    std::chrono::steady_clock::time_point end_;
};

}  // namespace vantry::platform
