// The calls of one connection in flight. Each has its own record and reply
// buffers, so a call's arguments (WRITE data among them) stay where they
// arrived until it ends; it runs as soon as every call sent before it that
// it must follow (CallOrder) has ended, and its reply leaves when ready.
//
// The connection's threads take turns: one of them reads. While whole
// records are already waiting it reads on and leaves the calls it read to
// the other threads; the first one it runs itself once nothing more waits,
// keeping no thread awake for it, so a lone call costs no hand-over at all.
// Before it reads a record it cannot see whole in advance (a long one), it
// leaves that first call to another thread too, so no call waits for the
// bytes of a record sent after it. An idle thread stands by meanwhile
// and takes the reading when that call is still running a moment later, so
// a slow call never stops the reading for long.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "net/call_order.h"
#include "net/connection.h"
#include "net/record_buffers.h"
#include "net/transport_limits.h"
#include "platform/threads.h"

namespace vantry::net {

// Where the replies of a connection's calls go.
class ReplyPath {
public:
    virtual const char* PeerAddressText() const = 0;
    // Called by several calls at once; sends each reply whole.
    virtual void SendReply(const uint8_t* data, uint32_t length) = 0;
    virtual CallerCheck Caller() const = 0;
    virtual void EndConnection() = 0;

protected:
    ~ReplyPath() = default;
};

class CallPipeline {
public:
    // One call: its buffers, and the input bytes of them charged to the
    // record-memory budget (kept by the pipeline while the call is free).
    class Call final : public Connection {
    public:
        explicit Call(ReplyPath& path) : path_(path) {}
        RecordBuffers& Stream() override { return buffers_; }
        const char* PeerAddressText() const override { return path_.PeerAddressText(); }
        void SendReply(const uint8_t* data, uint32_t length) override { path_.SendReply(data, length); }
        CallerCheck Caller() const override { return path_.Caller(); }
        void EndConnection() override { path_.EndConnection(); }

        // Touched by the receiving thread between Take and Start only.
        uint32_t charged = 0;

    private:
        friend class CallPipeline;
        ReplyPath& path_;
        RecordBuffers buffers_;
        CallOrder order_ = CallOrder::Serial();
        bool ready_ = false;  // handed to a worker (or running)
        // The reply room charged to the budget (kept while the call is
        // free, as its input), and whether the call runs with the
        // connection's one full room.
        uint32_t replyCharged_ = 0;
        bool fullRoom_ = false;
    };

    // The room of a reply charged to the budget: the largest READ with the
    // fields around it. One call of a connection at a time has the whole
    // buffer as its room instead (a listing page up to 1 MiB), the part
    // beyond this uncharged: that one is what lets a connection go on when
    // the budget is spent, and its cost is fixed, 1 MiB a connection.
    static constexpr uint32_t kChargedReplyRoom = 68 * 1024;

    // maxCalls (at least 1) bounds the calls taken and in flight together,
    // and so the buffers and the workers. Throws std::bad_alloc when the
    // system gives no pages for the first call's buffers.
    CallPipeline(RecordHandler& handler, ReplyPath& path, RecordMemoryBudget& budget, uint32_t maxCalls);
    // Waits for every call in flight, then ends the workers.
    ~CallPipeline();
    CallPipeline(const CallPipeline&) = delete;
    CallPipeline& operator=(const CallPipeline&) = delete;

    // Receives the next record into a call it takes (Take) and returns it
    // with the record in its input; null, the call given back (Return),
    // when the reading ends. Runs on one thread at a time.
    using Reader = std::function<Call*()>;
    // What waits to be read after a record (never waits itself).
    using InputWaiting = std::function<NextRecord()>;
    // On the connection's thread: reads and runs calls, with the workers,
    // until the reading ends and no call is in flight.
    void Serve(const Reader& read, const InputWaiting& waiting);

    // A call to receive the next record into, once fewer than maxCalls are
    // in flight; null when the system gives no memory for its buffers.
    Call* Take();
    // A taken call that is not started after all.
    void Return(Call* call);

    bool Busy();
    void WaitUntilIdle();
    // For the reading thread: waits until no call is in flight, the one it
    // holds to run itself handed to another thread first, so that it never
    // waits for its own call. False when EndWaits cut the wait short.
    bool WaitUntilIdleWhileReading();
    // Ends the reading thread's waits for the calls in flight (the
    // connection is being ended; calls still running end as they do).
    void EndWaits();
    bool HoldsFreeCalls();
    // Drops the free calls, their buffers and their charge (a quiet
    // connection keeps only the call that waits for its next record).
    void GiveBackFree();

    uint32_t MaxCalls() const { return maxCalls_; }

private:
    bool MustWaitLocked(const Call* call) const;
    // Hands the call the reading thread holds for itself to another thread.
    void LetHeldCallGoLocked();
    void MakeReadyLocked(Call* call);
    // Makes a worker when the ready calls or the reading have no idle thread.
    void GrowLocked(size_t wanted);
    void FinishLocked(Call* call);
    void RunLocked(Call* call, std::unique_lock<std::mutex>& lock);
    // Gives the call the room of its reply: charged, or the connection's
    // full room, or it waits until a call of the connection ends.
    void GiveReplyRoomLocked(Call* call, std::unique_lock<std::mutex>& lock);
    void RunOwnLocked(Call* call, std::unique_lock<std::mutex>& lock);
    // What each of the connection's threads does until the reading has
    // ended and no call is in flight: runs ready calls, reads when nobody does.
    void Turns();

    RecordHandler& handler_;
    ReplyPath& path_;
    RecordMemoryBudget& budget_;
    const uint32_t maxCalls_;

    std::mutex mutex_;
    std::condition_variable wake_;     // idle threads: a call is ready, the reading is free, or the end
    std::condition_variable changed_;  // a call ended
    std::vector<std::unique_ptr<Call>> calls_;  // every call made, free or not
    std::vector<Call*> free_;
    std::vector<Call*> inFlight_;  // started and not ended, in the order received
    std::deque<Call*> ready_;
    std::vector<platform::Thread> workers_;
    const Reader* reader_ = nullptr;   // set while Serve runs
    const InputWaiting* waiting_ = nullptr;
    // The first call of what the reading thread read in one turn: it runs
    // that one itself once it stops reading, unless a wait of the reading
    // hands it over first.
    Call* held_ = nullptr;
    bool waitsEnded_ = false;
    bool fullRoomTaken_ = false;
    uint32_t idleThreads_ = 0;
    // One idle thread stands by: it looks every kStandbyMilliseconds whether
    // the reading is left free, and sleeps until woken once the connection
    // has started no call for kStandbyTurns looks.
    bool standing_ = false;
    bool standbyAsleep_ = false;
    uint64_t callsStarted_ = 0;
    // When the thread that read the last call began to run it, leaving the
    // reading free.
    std::chrono::steady_clock::time_point runningSince_;
    bool reading_ = false;     // a thread holds the reading
    bool readEnded_ = false;
    bool ending_ = false;
};

}  // namespace vantry::net
