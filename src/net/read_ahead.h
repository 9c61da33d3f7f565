// What a connection has taken off its channel but not yet into a record.
// One receive brings in as much as the channel holds, up to the buffer, so a
// burst of small calls costs one system call instead of two a record (its
// mark and its body), and the reader can tell from the bytes here whether
// the next record is whole without asking the socket. Each record is then
// copied once into its call's buffer, except a large record's bytes beyond
// what is here: they go straight there, so at most one buffer of it is
// copied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "net/connection.h"
#include "net/record_channel.h"
#include "platform/deadline.h"

namespace vantry::net {

class ReadAhead {
public:
    // Small calls are 100 to 300 bytes, so the 64 calls a connection may
    // have in flight fit many times over; it is also the most one TLS record
    // (one SSL_read) gives. Held by every connection for its whole life.
    static constexpr uint32_t kCapacity = 16 * 1024;

    explicit ReadAhead(IRecordChannel& channel);

    // Exactly length bytes into destination, until deadline at most: length;
    // kReceiveTimedOut when the deadline passed first; otherwise the result
    // of the receive that ended it (0: closed or ended this side, negative:
    // failure). Once the channel is ended nothing more is handed out, not
    // even what is here already. With straight, what is not here yet is
    // received into destination itself (the body of a large record);
    // otherwise through the buffer, which takes in what follows as well.
    int32_t ReceiveExact(uint8_t* destination, uint32_t length, const platform::Deadline& deadline,
                         bool straight = false);
    // Whether input is here or arrives (or the channel ends) within milliseconds.
    bool WaitReadable(uint32_t milliseconds);
    // What the next record is, from what is here and what the channel gives
    // at once (never waits). An ended or closed channel counts as kHere: the
    // next receive says so at once.
    NextRecord Next();
    uint32_t Buffered() const { return end_ - start_; }

private:
    // From the marks here: kHere, kLong, or kNotHere while it is incomplete.
    NextRecord FromMarks() const;

    IRecordChannel& channel_;
    std::unique_ptr<uint8_t[]> bytes_;
    uint32_t start_ = 0;  // bytes_[start_, end_) are taken in and not yet handed out
    uint32_t end_ = 0;
    // What a receive that did not wait found instead of bytes (the peer's
    // close or a failure), for the receive that needs bytes next.
    std::optional<int32_t> inputEnd_;
};

}  // namespace vantry::net
