// The largest READ and WRITE transfers, as FSINFO announces them; READ
// clamps a larger count to its maximum, so a reply always fits the output
// buffer and a huge count allocates nothing huge.
#pragma once

#include <cstdint>

namespace vantry::nfs {

constexpr uint32_t kReadTransferMax = 65536;   // rtmax
constexpr uint32_t kWriteTransferMax = 65536;  // wtmax

}  // namespace vantry::nfs
