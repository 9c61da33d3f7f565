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
class FairSharedMutex {
public:
    void lock() {
        std::unique_lock<std::mutex> hold(mutex_);
        ++waitingExclusive_;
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
        changed_.wait(hold, [this] { return !exclusive_ && waitingExclusive_ == 0; });
        ++shared_;
    }
    void unlock_shared() {
        bool last = false;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            last = --shared_ == 0;
        }
        if (last) changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t shared_ = 0;
    size_t waitingExclusive_ = 0;
    bool exclusive_ = false;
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
