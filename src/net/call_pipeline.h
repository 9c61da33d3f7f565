// The calls of one connection in flight. Each has its own record and reply
// buffers, so a call's arguments (WRITE data among them) stay where they
// arrived until it ends; it runs on one of the connection's workers as soon
// as every call sent before it that it must follow (CallOrder) has ended,
// and its reply leaves when it is ready.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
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

        // Touched by the receiving thread between Take and Start only.
        uint32_t charged = 0;

    private:
        friend class CallPipeline;
        ReplyPath& path_;
        RecordBuffers buffers_;
        CallOrder order_ = CallOrder::Serial();
        bool ready_ = false;  // handed to a worker (or running)
    };

    // maxCalls (at least 1) bounds the calls taken and in flight together,
    // and so the buffers and the workers. Throws std::bad_alloc when the
    // system gives no pages for the first call's buffers.
    CallPipeline(RecordHandler& handler, ReplyPath& path, RecordMemoryBudget& budget, uint32_t maxCalls);
    // Waits for every call in flight, then ends the workers.
    ~CallPipeline();
    CallPipeline(const CallPipeline&) = delete;
    CallPipeline& operator=(const CallPipeline&) = delete;

    // A call to receive the next record into, once fewer than maxCalls are
    // in flight; null when the system gives no memory for its buffers.
    Call* Take();
    // A taken call whose record is in its input: it runs once the calls it
    // must follow have ended.
    void Start(Call* call);
    // A taken call that is not started after all.
    void Return(Call* call);

    bool Busy();
    void WaitUntilIdle();
    // Whether the free calls hold more than one call's keep bytes.
    bool HoldsSpareMemory(uint32_t keep);
    // Gives back what free calls hold: all of them, or (keepOne) all but one,
    // whose pages and charge are cut to keep bytes.
    void GiveBackFree(uint32_t keep, bool keepOne);

    uint32_t MaxCalls() const { return maxCalls_; }

private:
    bool MustWaitLocked(const Call* call) const;
    void MakeReadyLocked(Call* call);
    void GrowLocked();
    void DispatchLocked(std::unique_lock<std::mutex>& lock);
    void FinishLocked(Call* call);
    void Work();

    RecordHandler& handler_;
    ReplyPath& path_;
    RecordMemoryBudget& budget_;
    const uint32_t maxCalls_;

    std::mutex mutex_;
    std::condition_variable wake_;     // workers: a call is ready, or the end
    std::condition_variable changed_;  // a call ended
    std::vector<std::unique_ptr<Call>> calls_;  // every call made, free or not
    std::vector<Call*> free_;
    std::vector<Call*> inFlight_;  // started and not ended, in the order received
    std::deque<Call*> ready_;
    std::vector<platform::Thread> workers_;
    uint32_t idleWorkers_ = 0;
    bool ending_ = false;
};

}  // namespace vantry::net
