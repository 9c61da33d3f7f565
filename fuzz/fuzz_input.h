// What every fuzz target shares: loading fuzzer bytes into a connection's
// stream, and a check that stops the run with a message when an invariant breaks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "net/stream_sock.h"

namespace vantry::fuzz {

// The input buffer holds at most one record's worth of bytes.
inline void LoadInput(net::CStreamSock& stream, const uint8_t* data, size_t size) {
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

}  // namespace vantry::fuzz
