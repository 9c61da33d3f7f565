#include "net/call_pipeline.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

namespace vantry::net {

namespace {
// How soon a call read while nothing else waited leaves the reading to the
// thread that stands by, and for how many quiet looks that thread keeps
// looking (2 ms and 100 looks: a call behind a slow one waits about 2 ms
// more; a quiet connection stops looking after 200 ms).
constexpr auto kStandbyMilliseconds = std::chrono::milliseconds(2);
constexpr int kStandbyTurns = 100;
}  // namespace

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
    for (const std::unique_ptr<Call>& call : calls_) budget_.Give(call->charged + call->replyCharged_);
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
            LetHeldCallGoLocked();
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

void CallPipeline::Serve(const Reader& read, const InputWaiting& waiting) {
    {
        std::lock_guard lock(mutex_);
        reader_ = &read;
        waiting_ = &waiting;
    }
    Turns();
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

void CallPipeline::LetHeldCallGoLocked() {
    if (held_ == nullptr) return;
    ready_.push_back(std::exchange(held_, nullptr));
    GrowLocked(ready_.size());
    wake_.notify_one();
}

void CallPipeline::GrowLocked(size_t wanted) {
    // Threads are made as calls need them, up to one a call in flight
    // besides the connection's own, and kept until the connection ends.
    if (idleThreads_ >= wanted || workers_.size() >= maxCalls_) return;
    platform::Thread worker;
    if (worker.Start([this] { Turns(); })) workers_.push_back(std::move(worker));
}

void CallPipeline::GiveReplyRoomLocked(Call* call, std::unique_lock<std::mutex>& lock) {
    for (;;) {
        if (call->replyCharged_ < kChargedReplyRoom && budget_.Take(kChargedReplyRoom - call->replyCharged_))
            call->replyCharged_ = kChargedReplyRoom;
        if (!fullRoomTaken_) {
            fullRoomTaken_ = true;
            call->fullRoom_ = true;
            call->buffers_.LimitOutput(kStreamBufferSize);
            return;
        }
        if (call->replyCharged_ == kChargedReplyRoom) {
            call->buffers_.LimitOutput(kChargedReplyRoom);
            return;
        }
        // The budget is spent: the call waits for the full room, or for
        // memory a call of this connection gives back as it ends.
        changed_.wait(lock);
    }
}

void CallPipeline::RunLocked(Call* call, std::unique_lock<std::mutex>& lock) {
    GiveReplyRoomLocked(call, lock);
    lock.unlock();
    handler_.OnData(*call);
    lock.lock();
    FinishLocked(call);
}

void CallPipeline::FinishLocked(Call* call) {
    call->ready_ = false;
    call->buffers_.ResetOutput();
    if (std::exchange(call->fullRoom_, false)) {
        // What the full room held beyond the charge leaves the process.
        fullRoomTaken_ = false;
        call->buffers_.GiveBackOutputBeyond(call->replyCharged_);
    }
    inFlight_.erase(std::find(inFlight_.begin(), inFlight_.end(), call));
    free_.push_back(call);
    for (Call* waiting : inFlight_)
        if (!waiting->ready_ && !MustWaitLocked(waiting)) MakeReadyLocked(waiting);
    // This thread runs the first ready call; others wake for the rest, and
    // at the end to leave.
    if (ready_.size() > 1) GrowLocked(ready_.size() - 1);
    if (ready_.size() > 1 || readEnded_) wake_.notify_all();
    changed_.notify_all();
}

void CallPipeline::RunOwnLocked(Call* call, std::unique_lock<std::mutex>& lock) {
    // Nothing else waits to be read: this thread runs the call and reads on
    // after it, with no other thread woken; the one that stands by takes the
    // reading if the call is slow.
    runningSince_ = std::chrono::steady_clock::now();
    GrowLocked(1);
    if (standbyAsleep_) wake_.notify_one();
    RunLocked(call, lock);
}

void CallPipeline::Turns() {
    std::unique_lock lock(mutex_);
    bool readOn = false;  // this thread reads on before anything else
    for (;;) {
        if (!readOn && !ready_.empty()) {
            Call* call = ready_.front();
            ready_.pop_front();
            RunLocked(call, lock);
            continue;
        }
        readOn = false;
        if (!reading_ && !readEnded_ && !ending_) {
            reading_ = true;
            const Reader& read = *reader_;
            lock.unlock();
            Call* call = read();
            NextRecord next = NextRecord::kNotHere;
            if (call != nullptr) {
                // The record is this thread's alone until it is in flight.
                RecordBuffers& buffers = call->buffers_;
                const uint32_t length = buffers.Remaining();
                call->order_ = handler_.OrderOf(buffers);
                buffers.SetInput(0, length);
                next = (*waiting_)();
            }
            lock.lock();
            reading_ = false;
            if (call == nullptr) {
                readEnded_ = true;
                wake_.notify_all();
                if (held_ != nullptr) RunOwnLocked(std::exchange(held_, nullptr), lock);
                continue;
            }
            ++callsStarted_;
            inFlight_.push_back(call);
            const bool room = inFlight_.size() < maxCalls_;
            if (!MustWaitLocked(call)) {
                if (held_ == nullptr) {
                    held_ = call;
                    held_->ready_ = true;  // this thread's: no ending call hands it to another
                } else {
                    // A later call of the batch goes to another thread.
                    MakeReadyLocked(call);
                    GrowLocked(ready_.size());
                    wake_.notify_one();
                }
            }
            // While whole records are there, this thread takes them in first;
            // a call that must wait for an earlier one is simply left.
            if (next != NextRecord::kNotHere && room) {
                // One that may keep the reader waiting for its bytes does not
                // keep the call read before it waiting too.
                if (next == NextRecord::kLong) LetHeldCallGoLocked();
                readOn = true;
                continue;
            }
            if (held_ == nullptr) continue;  // reads on, when no ready call comes first
            RunOwnLocked(std::exchange(held_, nullptr), lock);
            continue;
        }
        if ((readEnded_ || ending_) && inFlight_.empty()) return;
        ++idleThreads_;
        if (!standing_ && !readEnded_ && !ending_) {
            standing_ = true;
            int quiet = 0;
            for (;;) {
                const uint64_t seen = callsStarted_;
                if (quiet >= kStandbyTurns) {
                    standbyAsleep_ = true;
                    wake_.wait(lock);
                    standbyAsleep_ = false;
                    quiet = 0;
                } else {
                    wake_.wait_for(lock, kStandbyMilliseconds);
                    quiet = callsStarted_ == seen ? quiet + 1 : 0;
                }
                if (!ready_.empty() || readEnded_ || ending_) break;
                if (!reading_ && std::chrono::steady_clock::now() - runningSince_ >= kStandbyMilliseconds) break;
            }
            standing_ = false;
        } else {
            wake_.wait(lock);
        }
        --idleThreads_;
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

bool CallPipeline::WaitUntilIdleWhileReading() {
    std::unique_lock lock(mutex_);
    LetHeldCallGoLocked();
    changed_.wait(lock, [this] { return inFlight_.empty() || waitsEnded_; });
    return !waitsEnded_;
}

void CallPipeline::EndWaits() {
    {
        std::lock_guard lock(mutex_);
        waitsEnded_ = true;
    }
    changed_.notify_all();
}

bool CallPipeline::HoldsFreeCalls() {
    std::lock_guard lock(mutex_);
    return !free_.empty();
}

void CallPipeline::GiveBackFree() {
    std::lock_guard lock(mutex_);
    for (Call* call : free_) {
        budget_.Give(call->charged + call->replyCharged_);
        calls_.erase(std::find_if(calls_.begin(), calls_.end(),
                                  [call](const std::unique_ptr<Call>& made) { return made.get() == call; }));
    }
    free_.clear();
}

}  // namespace vantry::net
