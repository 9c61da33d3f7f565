// What the RPC layer sees of a connection, and the observer that receives
// each whole record.
#pragma once

#include <cstdint>

#include "net/record_buffers.h"

namespace vantry::net {

// One accepted client connection, as the RPC server sees it.
class Connection {
public:
    // Input holds one whole record, mark included, from position 0.
    virtual RecordBuffers& Stream() = 0;
    // The peer's IPv4 address in dotted decimal.
    virtual const char* PeerAddressText() const = 0;
    // Sends one complete reply.
    virtual void SendReply(const uint8_t* data, uint32_t length) = 0;

protected:
    ~Connection() = default;
};

// What a connection hands each whole record to (the RPC server).
class RecordHandler {
public:
    virtual int32_t OnData(Connection& connection) = 0;
    virtual ~RecordHandler() = default;
};

}  // namespace vantry::net
