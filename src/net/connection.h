// What the RPC layer sees of one call of a connection, and the observer that
// receives each whole record.
#pragma once

#include <cstdint>

#include "net/call_order.h"
#include "net/caller_check.h"
#include "net/record_buffers.h"

namespace vantry::net {

// One call of an accepted client connection, as the RPC server sees it:
// the call's own record and reply buffers, and the connection's way back.
// Several calls of one connection may be handled at once.
class Connection {
public:
    // Input holds one whole record, mark included, from position 0.
    virtual RecordBuffers& Stream() = 0;
    // The peer's IPv4 address in dotted decimal.
    virtual const char* PeerAddressText() const = 0;
    // Sends one complete reply; replies of calls handled at once go out
    // whole, one after the other, in the order they are ready.
    virtual void SendReply(const uint8_t* data, uint32_t length) = 0;
    // What the transport showed of the caller.
    virtual CallerCheck Caller() const { return CallerCheck::kNone; }
    // Ends the connection without a reply (a call it may not make); calls
    // in flight end as they do.
    virtual void EndConnection() {}

protected:
    ~Connection() = default;
};

// What a connection's reader finds after a record, without waiting for it:
// nothing it can take in at once; the next record whole; or the start of one
// longer than what can be looked at, which may take long to arrive.
enum class NextRecord { kNotHere, kHere, kLong };

// What a connection hands each whole record to (the RPC server).
class RecordHandler {
public:
    virtual int32_t OnData(Connection& connection) = 0;
    // Which calls sent before this record it must wait for: record holds
    // the whole record, mark included, from position 0 (read positions may
    // be moved). Without an answer, every call waits for all before it.
    virtual CallOrder OrderOf(XdrInput& /*record*/) { return CallOrder::Serial(); }
    virtual ~RecordHandler() = default;
};

}  // namespace vantry::net
