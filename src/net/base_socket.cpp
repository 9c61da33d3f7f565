/*
 * Reads one client's RPC records in turn and hands each, mark included, to the observer. Mark and
 * body share the stream's one input buffer. OnData must therefore finish with a record before it
 * returns, as the next mark overwrites its start.
 */
#include "net/base_socket.h"

#include <string>

#include "log/log.h"

namespace vantry::net {

namespace {
constexpr uint32_t kLastFragment = 0x80000000u;
constexpr uint32_t kMarkSize = 4;
}  // namespace

uint32_t RecordLengthFromMark(uint32_t mark) {
    if ((mark & kLastFragment) == 0) return 0;
    uint32_t fragment = mark & ~kLastFragment;
    // The mark stays in front of the record, so its 4 bytes need room too: 0x80000028 announces 40
    // bytes and gives 44.
    if (fragment > kStreamBufferSize - kMarkSize) return 0;
    return fragment + kMarkSize;
}

CVRXBaseSocket::CVRXBaseSocket(std::unique_ptr<IRecordChannel> channel, IVRXSocketObserver& observer,
                               const platform::SocketAddress& peer)
    : channel_(std::move(channel)), observer_(observer), peer_(peer),
      peerText_(platform::DottedIpv4(peer.address)) {}

int32_t CVRXBaseSocket::Run() {
    if (!channel_->Establish()) {
        log::Log("Ssl accept failed, thread exit immediately");
        return 0;
    }
    uint8_t* input = stream_.InputBuffer();
    int32_t count = 0;
    for (;;) {
        count = channel_->ReceiveExact(input, kMarkSize);
        if (count != int32_t(kMarkSize)) break;
        stream_.SetInput(0, kMarkSize);
        uint32_t mark = 0;
        stream_.ReadUInt32(&mark);
        uint32_t length = RecordLengthFromMark(mark);
        // count is still 4 here, so a refused mark makes Run return 4.
        if (length == 0) break;  // nothing may be written past the input buffer
        if (length > kMarkSize) {
            count = channel_->ReceiveExact(input + kMarkSize, length - kMarkSize);
            if (count != int32_t(length - kMarkSize)) break;
        }
        count = int32_t(length);
        // Presents the record from its mark again, which was already read above.
        stream_.SetInput(0, length);
        observer_.OnData(*this);
    }
    log::Log("[CVRXBaseSocket::Run] break loop, nBytes:" + std::to_string(count));
    return count;
}

}  // namespace vantry::net
