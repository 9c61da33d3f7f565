// The call gate's long waits: a shared holder waiting for the disk lets new
// shared takers past a waiting exclusive taker only while a long wait that
// taker found is in progress, so the taker's wait stays bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/threads.h"

namespace {
using vantry::platform::FairSharedMutex;

// Waits, bounded by the clock, until an exclusive taker waits.
bool ExclusiveTakerWaits(FairSharedMutex& gate) {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until;) {
        if (gate.WaitingExclusive() > 0) return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(FairSharedMutex, OnlyALongWaitTheWaitingExclusiveTakerFoundLetsSharedTakersPast) {
    FairSharedMutex gate;
    ASSERT_TRUE(gate.try_lock_shared());  // a call
    const uint64_t found = gate.BeginLongWait();
    std::atomic<bool> entered{false};
    std::thread exclusive([&] {
        gate.lock();
        entered.store(true);
        gate.unlock();
    });
    ASSERT_TRUE(ExclusiveTakerWaits(gate));
    EXPECT_TRUE(gate.try_lock_shared()) << "let past while the long wait the taker found runs";
    const uint64_t later = gate.BeginLongWait();  // of the call let past
    gate.EndLongWait(found);
    EXPECT_FALSE(gate.try_lock_shared()) << "a long wait begun after the taker lets no one past";
    gate.EndLongWait(later);
    EXPECT_FALSE(gate.try_lock_shared()) << "nor does none";
    EXPECT_FALSE(entered.load()) << "the taker waits for both calls";
    gate.unlock_shared();
    gate.unlock_shared();
    exclusive.join();
    EXPECT_TRUE(entered.load());

    // The next exclusive taker finds the long waits of its own moment.
    ASSERT_TRUE(gate.try_lock_shared());
    const uint64_t next = gate.BeginLongWait();
    std::thread second([&] {
        gate.lock();
        gate.unlock();
    });
    ASSERT_TRUE(ExclusiveTakerWaits(gate));
    EXPECT_TRUE(gate.try_lock_shared());
    gate.unlock_shared();
    gate.EndLongWait(next);
    EXPECT_FALSE(gate.try_lock_shared());
    gate.unlock_shared();
    second.join();
    EXPECT_TRUE(gate.try_lock_shared()) << "no one waits";
    gate.unlock_shared();
}

}  // namespace
