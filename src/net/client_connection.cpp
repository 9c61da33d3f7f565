#include "net/client_connection.h"

#include <algorithm>
#include <string>
#include <utility>

#include "log/log.h"
#include "net/record_mark.h"

namespace vantry::net {

namespace {
uint32_t BigEndianWord(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
}

void PutBigEndianWord(uint8_t* bytes, uint32_t word) {
    for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(word >> (24 - 8 * i));
}
}  // namespace

bool FragmentFits(uint32_t mark, uint32_t received) {
    return received <= kStreamBufferSize && FragmentLength(mark) <= kStreamBufferSize - received;
}

ClientConnection::ClientConnection(std::unique_ptr<IRecordChannel> channel, RecordHandler& observer,
                               const platform::SocketAddress& peer, Bounds bounds)
    : channel_(std::move(channel)), observer_(observer), peer_(peer),
      peerText_(platform::DottedIpv4(peer.address)), bounds_(bounds) {}

ClientConnection::~ClientConnection() { bounds_.recordMemory.Give(charged_); }

bool ClientConnection::ChargeUpTo(uint32_t bytes) {
    if (bytes <= charged_) return true;
    if (!bounds_.recordMemory.Take(bytes - charged_)) return false;
    charged_ = bytes;
    return true;
}

void ClientConnection::GiveBackMemory() {
    stream_.GiveBackPages(kKeptBytes);
    uint32_t kept = std::min(charged_, kKeptBytes);
    bounds_.recordMemory.Give(charged_ - kept);
    charged_ = kept;
}

bool ClientConnection::ReceiveInto(uint32_t from, uint32_t to, const platform::Deadline& deadline,
                                   int32_t* count) {
    uint8_t* input = stream_.InputBuffer();
    while (from < to) {
        uint32_t piece = std::min(to - from, kReceivePiece);
        if (!ChargeUpTo(from + piece)) {
            log::Log("[CVRXBaseSocket::Run] record memory limit reached, remoteIp:" + peerText_ +
                     ", record bytes:" + std::to_string(to) +
                     ", limit bytes:" + std::to_string(bounds_.recordMemory.Limit()));
            *count = 0;
            return false;
        }
        *count = channel_->ReceiveExact(input + from, piece, deadline);
        if (*count != int32_t(piece)) return false;
        from += piece;
    }
    return true;
}

uint32_t ClientConnection::ReceiveRecord(const platform::Deadline& deadline, int32_t* count) {
    uint8_t* input = stream_.InputBuffer();
    uint32_t mark = BigEndianWord(input);
    uint32_t received = kMarkSize;  // the first mark stays in front of the record
    for (;;) {
        // Every length is checked against what is left before anything of it is taken in.
        if (!FragmentFits(mark, received)) return 0;
        uint32_t end = received + FragmentLength(mark);
        if (!ReceiveInto(received, end, deadline, count)) return 0;
        received = end;
        if (IsLastFragment(mark)) break;
        uint8_t next[kMarkSize];
        *count = channel_->ReceiveExact(next, kMarkSize, deadline);
        if (*count != int32_t(kMarkSize)) return 0;
        mark = BigEndianWord(next);
    }
    // The fragments lie joined behind the first mark; it now announces them
    // as one, so the handler and its reply see a single record.
    PutBigEndianWord(input, MarkOfWholeRecord(received - kMarkSize));
    *count = int32_t(received);
    return received;
}

int32_t ClientConnection::Run(const std::function<void()>& shown) {
    if (!channel_->Establish()) {
        log::Log("Ssl accept failed, thread exit immediately");
        return 0;
    }
    bool onTrial = bounds_.shownByFirstRecord;
    if (!onTrial && shown) shown();
    uint8_t* input = stream_.InputBuffer();
    int32_t count = 0;
    for (;;) {
        // The idle limit runs from the last whole record to the end of the
        // next; the first one may have to come sooner.
        uint32_t limit = bounds_.idleMilliseconds;
        const uint32_t firstLimit = bounds_.firstRecordMilliseconds;
        const bool firstRecordLimit = onTrial && firstLimit != 0 && (limit == 0 || firstLimit < limit);
        if (firstRecordLimit) limit = firstLimit;
        platform::Deadline deadline = limit == 0 ? platform::Deadline::Never() : platform::Deadline::After(limit);
        // A client that streams large records keeps its pages; one that
        // pauses after one gives them back.
        if (charged_ > kKeptBytes && !channel_->WaitReadable(kQuietMilliseconds)) GiveBackMemory();
        count = channel_->ReceiveExact(input, kMarkSize, deadline);
        if (count == int32_t(kMarkSize)) {
            if (uint32_t length = ReceiveRecord(deadline, &count)) {
                stream_.SetInput(0, length);
                if (std::exchange(onTrial, false) && shown) shown();
                observer_.OnData(*this);
                continue;
            }
        }
        if (count == kReceiveTimedOut && firstRecordLimit) {
            log::Log("[CVRXBaseSocket::Run] first record limit reached, remoteIp:" + peerText_ +
                     ", ms:" + std::to_string(limit));
            count = 0;
        } else if (count == kReceiveTimedOut) {
            log::Log("[CVRXBaseSocket::Run] idle limit reached, remoteIp:" + peerText_ +
                     ", seconds:" + std::to_string(bounds_.idleMilliseconds / 1000));
            count = 0;
        }
        break;
    }
    log::Log("[CVRXBaseSocket::Run] break loop, nBytes:" + std::to_string(count));
    return count;
}

}  // namespace vantry::net
