#include "host/free_port.h"

#include "platform/sockets.h"

namespace vantry::host {

uint16_t FindFreePort(uint32_t start) {
    for (uint32_t port = start; port <= 65534; ++port) {
        platform::TcpSocket probe = platform::TcpSocket::Create();
        if (!probe.Valid()) continue;
        probe.AllowRebindAfterClose();  // the same test the listener's own bind passes
        platform::SocketAddress any;
        any.port = platform::HostToNetwork16(uint16_t(port));
        if (probe.Bind(any)) return uint16_t(port);
    }
    return 0;
}

}  // namespace vantry::host
