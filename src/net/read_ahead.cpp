#include "net/read_ahead.h"

#include <algorithm>
#include <cstring>

namespace vantry::net {

ReadAhead::ReadAhead(IRecordChannel& channel) : channel_(channel), bytes_(std::make_unique<uint8_t[]>(kCapacity)) {}

int32_t ReadAhead::ReceiveExact(uint8_t* destination, uint32_t length, const platform::Deadline& deadline) {
    if (channel_.Ended()) return 0;
    uint32_t received = std::min(length, Buffered());
    std::memcpy(destination, bytes_.get() + start_, received);
    start_ += received;
    while (received < length) {
        const uint32_t wanted = length - received;
        if (wanted >= kCapacity) {
            // What the buffer could not hold goes straight where it belongs.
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
    return (Buffered() != 0 && !channel_.Ended()) || channel_.WaitReadable(milliseconds);
}

}  // namespace vantry::net
