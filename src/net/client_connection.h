// One accepted client: its channel, its calls in flight and the read loop
// that hands each whole RPC record to the observer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/call_pipeline.h"
#include "net/connection.h"
#include "net/read_ahead.h"
#include "net/record_buffers.h"
#include "net/record_channel.h"
#include "net/transport_limits.h"
#include "platform/sockets.h"
#include "platform/threads.h"

namespace vantry::net {

// A connection's thread: reads records from its channel and hands each to
// the connection's calls in flight, whose workers send the replies.
class ClientConnection final : private ReplyPath {
public:
    // What bounds the connection: the budget its records are charged to,
    // how long it may go without a whole record while no call of it is in
    // flight (0: no limit) and how many calls it may have in flight. A
    // channel whose set-up checks nothing (plain TCP) shows that its client
    // may be served with the first whole record instead, which must then
    // come within firstRecordMilliseconds (0: the idle limit alone).
    struct Bounds {
        RecordMemoryBudget& recordMemory;
        uint32_t idleMilliseconds;
        bool shownByFirstRecord = false;
        uint32_t firstRecordMilliseconds = 0;
        uint32_t callsInFlight = TransportLimits{}.callsInFlight;
    };
    ClientConnection(std::unique_ptr<IRecordChannel> channel, RecordHandler& observer,
                   const platform::SocketAddress& peer, Bounds bounds);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Sets the channel up, then reads records (their fragments joined) until
    // the peer goes away, the channel fails, a record would not fit the input
    // buffer or a bound is reached, and waits for the calls still in flight.
    // Returns the count of the receive that ended the loop (0 when set-up
    // failed or a bound ended it). shown is called once the client has shown
    // that it may be served (see Bounds).
    int32_t Run(const std::function<void()>& shown = {});

    // Ends the channel and every wait of the reading for the connection's
    // own calls, so that the connection ends as soon as its running calls do.
    void Shutdown() {
        channel_->Shutdown();
        calls_.EndWaits();
    }

    // A record is received in pieces of at most this size, each charged to
    // the budget before it is taken in, so memory follows what has arrived.
    static constexpr uint32_t kReceivePiece = 64 * 1024;
    // What an idle connection keeps of its buffers (of one call's).
    static constexpr uint32_t kKeptBytes = 64 * 1024;
    // A connection quiet this long after a large record gives its pages back.
    static constexpr uint32_t kQuietMilliseconds = 200;
    // Fragments without a byte, and without the last-fragment bit, that one
    // record may carry: they cost the server a receive each and bring
    // nothing, so the data of a record could never bound them.
    static constexpr uint32_t kMaxEmptyFragments = 64;

private:
    // Receives one record whose first mark is at the start of the input
    // buffer: the body of every fragment in turn, joined behind that mark.
    // Its length, mark included; 0 when it ended first, *count then being
    // the receive that ended it (the mark's own 4 when a fragment would not
    // fit the buffer, 0 when the budget refused the memory or the record
    // had too many empty fragments).
    uint32_t ReceiveRecord(CallPipeline::Call& call, const platform::Deadline& deadline, int32_t* count);
    // Receives input bytes [from, to) in pieces, each charged to the budget
    // before it is taken in; false, with *count as above, when it ended first.
    bool ReceiveInto(CallPipeline::Call& call, uint32_t from, uint32_t to, const platform::Deadline& deadline,
                     int32_t* count);
    bool ChargeUpTo(CallPipeline::Call& call, uint32_t bytes);
    // Waits until the next record begins to arrive into call or the
    // deadline passes (the receive then says which); meanwhile calls in
    // flight restart the idle clock, and once it is quiet call keeps
    // kKeptBytes of its memory and the free calls give all of theirs back.
    void AwaitNextRecord(CallPipeline::Call& call, uint32_t idleLimit, platform::Deadline* deadline);

    const char* PeerAddressText() const override { return peerText_.c_str(); }
    void SendReply(const uint8_t* data, uint32_t length) override;
    CallerCheck Caller() const override { return channel_->Caller(); }
    void EndConnection() override { Shutdown(); }

    std::unique_ptr<IRecordChannel> channel_;
    ReadAhead input_;  // read by one thread at a time, the one that reads
    platform::SocketAddress peer_;
    std::string peerText_;
    Bounds bounds_;
    platform::Mutex sendLock_;  // one reply at a time on the channel
    CallPipeline calls_;        // ended before the channel goes
};

// Whether the fragment a mark announces fits the input buffer behind the
// received bytes (marks included) its record already holds there.
bool FragmentFits(uint32_t mark, uint32_t received);

}  // namespace vantry::net
