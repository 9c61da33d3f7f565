#include "net/call_pipeline.h"

#include <algorithm>
#include <new>

namespace vantry::net {

CallPipeline::CallPipeline(RecordHandler& handler, ReplyPath& path, RecordMemoryBudget& budget, uint32_t maxCalls)
    : handler_(handler), path_(path), budget_(budget), maxCalls_(std::max<uint32_t>(maxCalls, 1)) {
    // The first call's buffers are made now: a connection the system has no
    // memory for is refused before it starts.
    calls_.push_back(std::make_unique<Call>(path_));
    free_.push_back(calls_.back().get());
}

CallPipeline::~CallPipeline() {
    WaitUntilIdle();
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    for (platform::Thread& worker : workers_) worker.Join();
    for (const std::unique_ptr<Call>& call : calls_) budget_.Give(call->charged);
}

CallPipeline::Call* CallPipeline::Take() {
    std::unique_lock lock(mutex_);
    // A client that sends more than maxCalls without taking replies is not
    // read from until one ends: its socket's own window holds the rest.
    changed_.wait(lock, [this] { return inFlight_.size() < maxCalls_; });
    if (free_.empty()) {
        try {
            calls_.push_back(std::make_unique<Call>(path_));
            free_.push_back(calls_.back().get());
        } catch (const std::bad_alloc&) {
            // Without memory for more, the calls in flight are all there is.
            if (inFlight_.empty()) return nullptr;
            changed_.wait(lock, [this] { return !free_.empty(); });
        }
    }
    Call* call = free_.back();  // the last one freed: its pages are the warm ones
    free_.pop_back();
    return call;
}

void CallPipeline::Return(Call* call) {
    std::lock_guard lock(mutex_);
    free_.push_back(call);
}

void CallPipeline::Start(Call* call) {
    // The order is read before the lock: the record is this thread's alone
    // until it is handed over.
    RecordBuffers& buffers = call->buffers_;
    const uint32_t length = buffers.Remaining();
    call->order_ = handler_.OrderOf(buffers);
    buffers.SetInput(0, length);
    std::unique_lock lock(mutex_);
    inFlight_.push_back(call);
    if (!MustWaitLocked(call)) MakeReadyLocked(call);
    DispatchLocked(lock);
}

bool CallPipeline::MustWaitLocked(const Call* call) const {
    for (const Call* earlier : inFlight_) {
        if (earlier == call) return false;
        if (call->order_.MustFollow(earlier->order_)) return true;
    }
    return false;
}

void CallPipeline::MakeReadyLocked(Call* call) {
    call->ready_ = true;
    ready_.push_back(call);
}

void CallPipeline::GrowLocked() {
    // Workers are made as ready calls need them, up to one a call in flight,
    // and kept until the connection ends.
    if (idleWorkers_ < ready_.size() && workers_.size() < maxCalls_) {
        platform::Thread worker;
        if (worker.Start([this] { Work(); })) workers_.push_back(std::move(worker));
    }
}

void CallPipeline::DispatchLocked(std::unique_lock<std::mutex>& lock) {
    if (ready_.empty()) return;
    GrowLocked();
    if (!workers_.empty()) {
        wake_.notify_all();
        return;
    }
    // No thread could be started: the receiving thread runs the calls itself.
    while (!ready_.empty()) {
        Call* call = ready_.front();
        ready_.pop_front();
        lock.unlock();
        handler_.OnData(*call);
        lock.lock();
        FinishLocked(call);
    }
}

void CallPipeline::FinishLocked(Call* call) {
    call->ready_ = false;
    call->buffers_.ResetOutput();
    inFlight_.erase(std::find(inFlight_.begin(), inFlight_.end(), call));
    free_.push_back(call);
    for (Call* waiting : inFlight_)
        if (!waiting->ready_ && !MustWaitLocked(waiting)) MakeReadyLocked(waiting);
    changed_.notify_all();
}

void CallPipeline::Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idleWorkers_;
        wake_.wait(lock, [this] { return ending_ || !ready_.empty(); });
        --idleWorkers_;
        if (ready_.empty()) return;  // ending, with nothing left to run
        Call* call = ready_.front();
        ready_.pop_front();
        lock.unlock();
        handler_.OnData(*call);
        lock.lock();
        FinishLocked(call);
        // This worker takes the first call the end made ready; others wake for the rest.
        if (ready_.size() > 1) {
            GrowLocked();
            wake_.notify_all();
        }
    }
}

bool CallPipeline::Busy() {
    std::lock_guard lock(mutex_);
    return !inFlight_.empty();
}

void CallPipeline::WaitUntilIdle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return inFlight_.empty(); });
}

bool CallPipeline::HoldsSpareMemory(uint32_t keep) {
    std::lock_guard lock(mutex_);
    if (free_.size() > 1) return true;
    return free_.size() == 1 && free_.front()->charged > keep;
}

void CallPipeline::GiveBackFree(uint32_t keep, bool keepOne) {
    std::lock_guard lock(mutex_);
    Call* kept = keepOne && !free_.empty() ? free_.back() : nullptr;
    for (Call* call : free_) {
        if (call == kept) continue;
        budget_.Give(call->charged);
        calls_.erase(std::find_if(calls_.begin(), calls_.end(),
                                  [call](const std::unique_ptr<Call>& made) { return made.get() == call; }));
    }
    free_.clear();
    if (kept == nullptr) return;
    free_.push_back(kept);
    kept->buffers_.GiveBackPages(keep);
    const uint32_t left = std::min(kept->charged, keep);
    budget_.Give(kept->charged - left);
    kept->charged = left;
}

}  // namespace vantry::net
