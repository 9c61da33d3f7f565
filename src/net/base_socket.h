// One accepted client: its channel, its pair of stream buffers and the read
// loop that hands each whole RPC record to the observer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/record_channel.h"
#include "net/socket_observer.h"
#include "net/stream_sock.h"
#include "platform/sockets.h"

namespace vantry::net {

class ConnectionSet;

// A connection's thread: reads records from its channel and sends the replies.
class CVRXBaseSocket final : public IVRXConnection {
public:
    CVRXBaseSocket(std::unique_ptr<IRecordChannel> channel, IVRXSocketObserver& observer,
                   const platform::SocketAddress& peer);

    // Sets the channel up, then reads records until the peer goes away, the
    // channel fails or a mark is malformed. Returns the count of the receive
    // that ended the loop (0 when set-up failed).
    int32_t Run();

    CStreamSock& Stream() override { return stream_; }
    const char* PeerAddressText() const override { return peerText_.c_str(); }
    void SendReply(const uint8_t* data, uint32_t length) override { channel_->Send(data, length); }

    void Shutdown() { channel_->Shutdown(); }

private:
    std::unique_ptr<IRecordChannel> channel_;
    IVRXSocketObserver& observer_;
    platform::SocketAddress peer_;
    std::string peerText_;
    CStreamSock stream_;
};

// Length of the record a mark announces, mark included; 0 when the record
// cannot be taken whole into the input buffer (too long, or not the last
// fragment, since fragments are not reassembled).
uint32_t RecordLengthFromMark(uint32_t mark);

}  // namespace vantry::net
