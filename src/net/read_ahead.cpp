/*
 * Buffers a channel's input, hands it out in exact lengths and walks the fragment marks to tell
 * whether a whole record is here. ReceiveExact empties the buffer before it receives again; Next
 * tops it up with at most one receive. Both move start_ and end_ without a lock, so one thread at
 * a time may use them.
 */
#include "net/read_ahead.h"

#include <algorithm>
#include <cstring>

#include "net/record_mark.h"

namespace vantry::net {

ReadAhead::ReadAhead(IRecordChannel& channel) : channel_(channel), bytes_(std::make_unique<uint8_t[]>(kCapacity)) {}

int32_t ReadAhead::ReceiveExact(uint8_t* destination, uint32_t length, const platform::Deadline& deadline,
                                bool straight) {
    if (channel_.Ended()) return 0;
    uint32_t received = std::min(length, Buffered());
    std::memcpy(destination, bytes_.get() + start_, received);
    start_ += received;
    while (received < length) {
        if (inputEnd_) return *inputEnd_;
        const uint32_t wanted = length - received;
        // With 3000 of 20000 bytes buffered, the 17000 left skip the buffer; with 5000, the 15000
        // left go through it unless straight is set.
        if (straight || wanted >= kCapacity) {
            int32_t n = channel_.ReceiveSome(destination + received, wanted, deadline);
            if (n <= 0) return n;
            received += uint32_t(n);
            continue;
        }
        start_ = end_ = 0;  // it is empty here
        int32_t n = channel_.ReceiveSome(bytes_.get(), kCapacity, deadline);
        if (n <= 0) return n;
        end_ = uint32_t(n);
        const uint32_t taken = std::min(wanted, end_);
        std::memcpy(destination + received, bytes_.get(), taken);
        start_ = taken;
        received += taken;
    }
    return int32_t(received);
}

bool ReadAhead::WaitReadable(uint32_t milliseconds) {
    // Once the channel has ended, buffered bytes no longer count, since ReceiveExact would not
    // hand them out.
    return (Buffered() != 0 && !channel_.Ended()) || inputEnd_ || channel_.WaitReadable(milliseconds);
}

NextRecord ReadAhead::FromMarks() const {
    // Every fragment's mark in turn, until the last one or what is here ends.
    uint32_t at = start_;
    for (;;) {
        if (end_ - at < kMarkSize) return NextRecord::kNotHere;
        const uint32_t mark = ReadMark(bytes_.get() + at);
        // Marks and earlier fragments use up room too: after a first fragment of 100 bytes, the
        // second may have at most 16384 - 4 - 104 = 16276.
        if (FragmentLength(mark) > kCapacity - kMarkSize - (at - start_)) return NextRecord::kLong;
        at += kMarkSize + FragmentLength(mark);
        if (at > end_) return NextRecord::kNotHere;
        if (IsLastFragment(mark)) return NextRecord::kHere;
    }
}

NextRecord ReadAhead::Next() {
    if (channel_.Ended() || inputEnd_) return NextRecord::kHere;
    NextRecord next = FromMarks();
    if (next != NextRecord::kNotHere) return next;
    // The rest of the record may already be in the channel: it is taken in
    // behind what is here, if it comes without a wait.
    std::memmove(bytes_.get(), bytes_.get() + start_, Buffered());
    end_ -= start_;
    start_ = 0;
    const int32_t n = channel_.ReceiveSome(bytes_.get() + end_, kCapacity - end_, platform::Deadline::After(0));
    // Tested before the end of input: a time-out kept in inputEnd_ would fail every later receive
    // that needs more bytes.
    if (n == kReceiveTimedOut) return NextRecord::kNotHere;
    if (n <= 0) {
        inputEnd_ = n;
        return NextRecord::kHere;
    }
    end_ += uint32_t(n);
    return FromMarks();
}

}  // namespace vantry::net
