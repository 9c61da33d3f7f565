#include "net/client_connection.h"

#include <algorithm>
#include <string>
#include <utility>

#include "log/log.h"
#include "net/record_mark.h"

namespace vantry::net {

namespace {
// Every RPC message, call or reply, starts with its 4-byte xid.
constexpr uint32_t kXidSize = 4;
}  // namespace

bool FragmentFits(uint32_t mark, uint32_t received) {
    return received <= kStreamBufferSize && FragmentLength(mark) <= kStreamBufferSize - received;
}

ClientConnection::ClientConnection(std::unique_ptr<IRecordChannel> channel, RecordHandler& observer,
                               const platform::SocketAddress& peer, Bounds bounds)
    : channel_(std::move(channel)), input_(*channel_), peer_(peer), peerText_(platform::DottedIpv4(peer.address)),
      bounds_(bounds),
      calls_(observer, *this, bounds.recordMemory, bounds.callsInFlight) {}

ClientConnection::~ClientConnection() = default;

void ClientConnection::SendReply(const uint8_t* data, uint32_t length) {
    // Replies of calls that end at once go out whole, one after the other.
    std::lock_guard lock(sendLock_);
    channel_->Send(data, length);
}

bool ClientConnection::ChargeUpTo(CallPipeline::Call& call, uint32_t bytes) {
    if (bytes <= call.charged) return true;
    if (!bounds_.recordMemory.Take(bytes - call.charged)) {
        // What this connection's own other calls hold is not allowed to end
        // it: they end, their memory goes back, and the record is tried again.
        // The call the reading thread holds for itself is handed on first.
        if (!calls_.Busy() && !calls_.HoldsFreeCalls()) return false;
        if (!calls_.WaitUntilIdleWhileReading()) return false;
        calls_.GiveBackFree();
        if (!bounds_.recordMemory.Take(bytes - call.charged)) return false;
    }
    call.charged = bytes;
    return true;
}

bool ClientConnection::ReceiveInto(CallPipeline::Call& call, uint32_t from, uint32_t to,
                                   const platform::Deadline& deadline, int32_t* count) {
    uint8_t* input = call.Stream().InputBuffer();
    // A fragment longer than the read-ahead is received in place beyond what
    // has come with its mark: WRITE data is copied once at most in part.
    const bool straight = to - from > ReadAhead::kCapacity;
    while (from < to) {
        uint32_t piece = std::min(to - from, kReceivePiece);
        if (!ChargeUpTo(call, from + piece)) {
            *count = 0;
            if (channel_->Ended()) return false;  // ended meanwhile, not refused
            log::Log("[CVRXBaseSocket::Run] record memory limit reached, remoteIp:" + peerText_ +
                     ", record bytes:" + std::to_string(to) +
                     ", limit bytes:" + std::to_string(bounds_.recordMemory.Limit()));
            return false;
        }
        *count = input_.ReceiveExact(input + from, piece, deadline, straight);
        if (*count != int32_t(piece)) return false;
        from += piece;
    }
    return true;
}

uint32_t ClientConnection::ReceiveRecord(CallPipeline::Call& call, const platform::Deadline& deadline,
                                         int32_t* count) {
    uint8_t* input = call.Stream().InputBuffer();
    uint32_t mark = ReadMark(input);
    uint32_t received = kMarkSize;  // the first mark stays in front of the record
    uint32_t emptyFragments = 0;
    for (;;) {
        // Every length is checked against what is left before anything of it is taken in.
        if (!FragmentFits(mark, received)) return 0;
        uint32_t end = received + FragmentLength(mark);
        if (!ReceiveInto(call, received, end, deadline, count)) return 0;
        received = end;
        if (IsLastFragment(mark)) break;
        if (FragmentLength(mark) == 0 && ++emptyFragments > kMaxEmptyFragments) {
            log::Log("[CVRXBaseSocket::Run] empty fragment limit reached, remoteIp:" + peerText_ +
                     ", fragments:" + std::to_string(kMaxEmptyFragments));
            *count = 0;
            return 0;
        }
        uint8_t next[kMarkSize];
        *count = input_.ReceiveExact(next, kMarkSize, deadline);
        if (*count != int32_t(kMarkSize)) return 0;
        mark = ReadMark(next);
    }
    // The fragments lie joined behind the first mark; it now announces them
    // as one, so the handler and its reply see a single record.
    WriteMark(input, MarkOfWholeRecord(received - kMarkSize));
    *count = int32_t(received);
    return received;
}

void ClientConnection::AwaitNextRecord(CallPipeline::Call& call, uint32_t idleLimit,
                                       platform::Deadline* deadline) {
    for (;;) {
        const bool busy = calls_.Busy();
        const bool spare = call.charged > kKeptBytes || calls_.HoldsFreeCalls();
        // Nothing changes until bytes arrive: the receive itself waits.
        if (!busy && !spare) return;
        const uint32_t wait = std::min(deadline->RemainingMilliseconds(), kQuietMilliseconds);
        if (input_.WaitReadable(wait)) return;
        // A client that streams large records keeps its pages; one that
        // pauses after them gives them back: those of the call that waits
        // for the next record, and those of the free calls.
        if (spare) {
            call.Stream().GiveBackPages(kKeptBytes);
            const uint32_t kept = std::min(call.charged, kKeptBytes);
            bounds_.recordMemory.Give(call.charged - kept);
            call.charged = kept;
            calls_.GiveBackFree();
        }
        // A connection whose calls are still running is not idle.
        if (busy && idleLimit != 0) *deadline = platform::Deadline::After(idleLimit);
        if (deadline->Passed()) return;
    }
}

int32_t ClientConnection::Run(const std::function<void()>& shown) {
    if (!channel_->Establish()) {
        log::Log("Ssl accept failed, thread exit immediately");
        return 0;
    }
    // A client served in clear while TLS is on stays among the unverified
    // for its whole life; its first record has the same limit as any.
    const bool unverified = channel_->Caller() == CallerCheck::kUnverified;
    bool onTrial = bounds_.shownByFirstRecord || unverified;
    if (!onTrial && shown) shown();
    int32_t count = 0;
    // One record a turn, on whichever of the connection's threads reads.
    auto readNext = [&]() -> CallPipeline::Call* {
        // The idle limit runs from the last whole record (or the end of the
        // last call in flight) to the end of the next; the first one may
        // have to come sooner.
        uint32_t limit = bounds_.idleMilliseconds;
        const uint32_t firstLimit = bounds_.firstRecordMilliseconds;
        const bool firstRecordLimit = onTrial && firstLimit != 0 && (limit == 0 || firstLimit < limit);
        if (firstRecordLimit) limit = firstLimit;
        CallPipeline::Call* call = calls_.Take();
        if (call == nullptr) {
            log::Log("[CVRXBaseSocket::Run] no memory for the buffers of a call, remoteIp:" + peerText_);
            count = 0;
            return nullptr;
        }
        platform::Deadline deadline = limit == 0 ? platform::Deadline::Never() : platform::Deadline::After(limit);
        AwaitNextRecord(*call, limit, &deadline);
        count = input_.ReceiveExact(call->Stream().InputBuffer(), kMarkSize, deadline);
        if (count == int32_t(kMarkSize)) {
            uint32_t length = ReceiveRecord(*call, deadline, &count);
            if (length != 0 && length < kMarkSize + kXidSize) {
                // Nothing could say which call a reply answers.
                log::Log("[CVRXBaseSocket::Run] record shorter than an xid, remoteIp:" + peerText_ +
                         ", record bytes:" + std::to_string(length - kMarkSize));
                length = 0;
                count = 0;
            }
            if (length != 0) {
                call->Stream().SetInput(0, length);
                if (std::exchange(onTrial, false) && shown && !unverified) shown();
                return call;
            }
        }
        calls_.Return(call);
        if (count == kReceiveTimedOut && firstRecordLimit) {
            log::Log("[CVRXBaseSocket::Run] first record limit reached, remoteIp:" + peerText_ +
                     ", ms:" + std::to_string(limit));
            count = 0;
        } else if (count == kReceiveTimedOut) {
            log::Log("[CVRXBaseSocket::Run] idle limit reached, remoteIp:" + peerText_ +
                     ", seconds:" + std::to_string(bounds_.idleMilliseconds / 1000));
            count = 0;
        }
        return nullptr;
    };
    // Returns once the reading has ended and the calls still in flight have
    // ended too, before the connection's buffers go.
    calls_.Serve(readNext, [this] { return input_.Next(); });
    log::Log("[CVRXBaseSocket::Run] break loop, nBytes:" + std::to_string(count));
    return count;
}

}  // namespace vantry::net
