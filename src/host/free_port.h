#pragma once

#include <cstdint>

namespace vantry::host {

// The first port from start up to 65534 that a fresh socket can bind on the
// any address; 0 when there is none. A test only: the listener binds again.
uint16_t FindFreePort(uint32_t start);

}  // namespace vantry::host
