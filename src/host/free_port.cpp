/*
 * Finds a port by opening a listener on each in turn.
 */
#include "host/free_port.h"

namespace vantry::host {

uint16_t FindFreePort(net::Listener& listener, uint32_t start) {
    // A start above 65534 tries nothing and gives 0.
    for (uint32_t port = start; port <= 65534; ++port)
        if (listener.Start(uint16_t(port))) return uint16_t(port);
    return 0;
}

}  // namespace vantry::host
