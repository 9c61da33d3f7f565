/*
 * Wraps std::thread so that dropping or replacing a handle detaches a running thread, where the
 * standard class would end the process.
 */
#include "platform/threads.h"

#include <chrono>
#include <system_error>

namespace vantry::platform {

Thread::~Thread() {
    // A handle nobody joined must not terminate the process.
    if (thread_.joinable()) thread_.detach();
}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) thread_.detach();
        thread_ = std::move(other.thread_);
    }
    return *this;
}

bool Thread::Start(std::function<void()> body) {
    try {
        // The handle must not be joinable here: assigning over a joinable std::thread calls
        // std::terminate.
        thread_ = std::thread(std::move(body));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void Thread::Join() {
    // A thread cannot wait for itself, so a call from the thread's own body returns at once.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Thread::Detach() {
    if (thread_.joinable()) thread_.detach();
}

#ifndef _WIN32
bool OtherThreadsEndedByProcessExit() { return false; }
#endif

void SleepMilliseconds(uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace vantry::platform
