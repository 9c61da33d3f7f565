#pragma once

#include <cstdint>

#include "net/listener.h"

namespace vantry::host {

// Opens the listener on the first port from start up to 65534 that it can
// bind, and gives that port; 0 (the listener closed) when there is none.
// The bind itself is the test: a port probed free and bound a moment later
// can be taken in between by another server searching the same range.
uint16_t FindFreePort(net::Listener& listener, uint32_t start);

}  // namespace vantry::host
