// What every fuzz target shares: loading fuzzer bytes into a connection's
// stream, and a check that stops the run with a message when an invariant breaks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "net/connection.h"
#include "net/record_buffers.h"

namespace vantry::fuzz {

// The input buffer holds at most one record's worth of bytes.
inline void LoadInput(net::RecordBuffers& stream, const uint8_t* data, size_t size) {
    uint32_t length = uint32_t(std::min<size_t>(size, net::kStreamBufferSize));
    std::copy(data, data + length, stream.InputBuffer());
    stream.SetInput(0, length);
}

#define VANTRY_FUZZ_CHECK(condition)                                                   \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

// A connection in memory: the input is what LoadInput put in its stream; a
// reply must be one record whose last-fragment mark gives its length.
class MemoryConnection final : public net::Connection {
public:
    net::RecordBuffers& Stream() override { return stream; }
    const char* PeerAddressText() const override { return "127.0.0.1"; }
    void SendReply(const uint8_t* data, uint32_t length) override {
        VANTRY_FUZZ_CHECK(length >= 4);
        uint32_t mark = (uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) | data[3];
        VANTRY_FUZZ_CHECK(mark == (0x80000000u | (length - 4)));
        ++replies;
    }
    net::CallerCheck Caller() const override { return caller; }
    void EndConnection() override { ended = true; }
    net::RecordBuffers stream;
    int replies = 0;
    net::CallerCheck caller = net::CallerCheck::kNone;
    bool ended = false;
};

}  // namespace vantry::fuzz
