#include "net/client_connection.h"

#include <algorithm>
#include <string>
#include <utility>

#include "log/log.h"

namespace vantry::net {

namespace {
constexpr uint32_t kLastFragment = 0x80000000u;
constexpr uint32_t kMarkSize = 4;
}  // namespace

uint32_t RecordLengthFromMark(uint32_t mark) {
    if ((mark & kLastFragment) == 0) return 0;
    uint32_t fragment = mark & ~kLastFragment;
    if (fragment > kStreamBufferSize - kMarkSize) return 0;
    return fragment + kMarkSize;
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

int32_t ClientConnection::ReceiveBody(uint32_t length, const platform::Deadline& deadline) {
    uint8_t* input = stream_.InputBuffer();
    uint32_t received = kMarkSize;
    while (received < length) {
        uint32_t piece = std::min(length - received, kReceivePiece);
        if (!ChargeUpTo(received + piece)) {
            log::Log("[CVRXBaseSocket::Run] record memory limit reached, remoteIp:" + peerText_ +
                     ", record bytes:" + std::to_string(length) +
                     ", limit bytes:" + std::to_string(bounds_.recordMemory.Limit()));
            return 0;
        }
        int32_t count = channel_->ReceiveExact(input + received, piece, deadline);
        if (count != int32_t(piece)) return count;
        received += piece;
    }
    return int32_t(length);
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
            stream_.SetInput(0, kMarkSize);
            uint32_t mark = 0;
            stream_.ReadUInt32(&mark);
            uint32_t length = RecordLengthFromMark(mark);
            if (length == 0) break;  // nothing may be written past the input buffer
            count = ReceiveBody(length, deadline);
            if (count == int32_t(length)) {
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
