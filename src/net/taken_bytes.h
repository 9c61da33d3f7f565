// Bytes a connection's set-up took off its socket to see how the
// connection opens, handed out again, first, to the channel that serves it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace vantry::net {

class TakenBytes {
public:
    // The bytes taken so far, to append to while nothing is handed out yet.
    std::vector<uint8_t>& Bytes() { return bytes_; }
    bool Pending() const { return given_ < bytes_.size(); }
    // The bytes were answered already (the probe): none is handed out.
    void Consume() { given_ = bytes_.size(); }
    // Copies up to length of the bytes not yet given into destination: the count.
    uint32_t Give(void* destination, uint32_t length) {
        const uint32_t count = uint32_t(std::min<size_t>(length, bytes_.size() - given_));
        std::memcpy(destination, bytes_.data() + given_, count);
        given_ += count;
        return count;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t given_ = 0;
};

}  // namespace vantry::net
