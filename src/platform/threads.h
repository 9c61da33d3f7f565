// Threads with joinable handles, the mutex, and sleeping. Built on the C++
// standard library, which both back ends share.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace vantry::platform {

// A joinable thread handle. Start reports failure instead of throwing.
class Thread {
public:
    Thread() = default;
    ~Thread();
    Thread(Thread&&) noexcept = default;
    Thread& operator=(Thread&&) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool Start(std::function<void()> body);
    bool Joinable() const { return thread_.joinable(); }
    std::thread::id Id() const { return thread_.get_id(); }
    void Join();
    // Lets the thread end on its own; its handle is released.
    void Detach();

private:
    std::thread thread_;
};

// A non-recursive mutex, usable with std::lock_guard and std::unique_lock.
class Mutex {
public:
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }
    bool try_lock() { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// A shared mutex that lets an exclusive taker in before any new shared
// taker, however many shared holders come and go: the host's Unshare and
// Stop wait for the calls in progress, never for a stream of calls that
// keeps arriving (the system's shared mutexes may prefer shared takers).
// A thread that holds it shared must not take it shared again. Built on the
// standard mutex and condition only: with the mingw-w64 run-time's shared
// mutex, the Windows build under Wine closed a file while another thread
// held it shared (the threads test of the open streams); with this one it
// never did. Every shared lock of the library is one of these.
// Only the call gate marks long waits.
class FairSharedMutex {
public:
    void lock() {
        std::unique_lock<std::mutex> hold(mutex_);
        if (waitingExclusive_++ == 0) {
            // A new wait begins: the long waits in progress now are what
            // lets shared takers past it (see BeginLongWait).
            ++waitPeriod_;
            longWaitsBeforeWaiting_ = longWaits_;
        }
        changed_.wait(hold, [this] { return !exclusive_ && shared_ == 0; });
        --waitingExclusive_;
        exclusive_ = true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            exclusive_ = false;
        }
        changed_.notify_all();
    }
    void lock_shared() {
        std::unique_lock<std::mutex> hold(mutex_);
        changed_.wait(hold, [this] { return SharedMayEnter(); });
        ++shared_;
    }
    bool try_lock_shared() {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!SharedMayEnter()) return false;
        ++shared_;
        return true;
    }
    void unlock_shared() {
        bool last = false;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            last = --shared_ == 0;
        }
        if (last) changed_.notify_all();
    }

    // A shared holder about to wait long for something that needs no lock
    // of this mutex's takers (a flush to the disk) marks the wait, and gives
    // the token back to EndLongWait. While a wait marked before the
    // exclusive taker began to wait is in progress, new shared takers are
    // let in past that taker: it waits for the long wait whatever they do,
    // and they need not wait with it. Waits marked after it began let no one
    // past, so its wait is bounded by the long waits it found and the calls
    // let in meanwhile.
    uint64_t BeginLongWait() {
        std::lock_guard<std::mutex> hold(mutex_);
        ++longWaits_;
        return waitPeriod_;
    }
    void EndLongWait(uint64_t token) {
        std::lock_guard<std::mutex> hold(mutex_);
        --longWaits_;
        // Marked before the exclusive taker waiting now began: one fewer lets others past.
        if (waitingExclusive_ > 0 && token < waitPeriod_) --longWaitsBeforeWaiting_;
    }
    // Exclusive takers waiting now (tests wait for one to arrive).
    size_t WaitingExclusive() {
        std::lock_guard<std::mutex> hold(mutex_);
        return waitingExclusive_;
    }

private:
    bool SharedMayEnter() const { return !exclusive_ && (waitingExclusive_ == 0 || longWaitsBeforeWaiting_ > 0); }

    std::mutex mutex_;
    std::condition_variable changed_;
    size_t shared_ = 0;
    size_t waitingExclusive_ = 0;
    bool exclusive_ = false;
    size_t longWaits_ = 0;
    // Numbers the spans in which exclusive takers wait (one begins when the
    // first of them arrives), and counts the long waits begun before the span
    // now running.
    uint64_t waitPeriod_ = 0;
    size_t longWaitsBeforeWaiting_ = 0;
};

void SleepMilliseconds(uint32_t milliseconds);

// The operating system's id of the calling thread.
uint64_t CurrentThreadId();

// True while the process exits after the system has ended every other
// thread: Windows does that before it unloads the libraries, so a library's
// teardown then must not wait for one of its threads (it would wait
// forever). POSIX runs the teardown with the threads alive: always false.
bool OtherThreadsEndedByProcessExit();

// An object whose teardown waits for threads of its own, destroyed with its
// owner, except when the process exits after the system ended those threads:
// then it is left to the system, as waiting would never end.
template <typename T>
class KeptAtProcessExit {
public:
    template <typename... Args>
    explicit KeptAtProcessExit(Args&&... args) : object_(std::make_unique<T>(std::forward<Args>(args)...)) {}
    ~KeptAtProcessExit() {
        if (OtherThreadsEndedByProcessExit()) (void)object_.release();
    }
    KeptAtProcessExit(const KeptAtProcessExit&) = delete;
    KeptAtProcessExit& operator=(const KeptAtProcessExit&) = delete;

    T& operator*() const { return *object_; }
    T* operator->() const { return object_.get(); }

private:
    std::unique_ptr<T> object_;
};

}  // namespace vantry::platform
