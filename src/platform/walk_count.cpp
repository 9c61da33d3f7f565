/*
 * Keeps one process-wide count of walks; relaxed order suffices, as the counter publishes no other
 * data.
 */
#include <atomic>

#include "platform/file_walk_testing.h"

namespace vantry::platform {

namespace {
std::atomic<uint64_t> gWalks{0};
}  // namespace

uint64_t WalkCountForTesting() { return gWalks.load(std::memory_order_relaxed); }

void CountWalk() { gWalks.fetch_add(1, std::memory_order_relaxed); }

}  // namespace vantry::platform
