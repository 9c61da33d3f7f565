#include "host/transport_settings.h"

#include "host/number_setting.h"

namespace vantry::host {

net::TransportLimits TransportLimitsFromEnvironment() {
    net::TransportLimits limits;
    if (auto v = NumberSetting("VANTRY_MAX_CONNECTIONS", 1, 100000)) limits.maxConnections = uint32_t(*v);
    if (auto v = NumberSetting("VANTRY_MAX_CONNECTIONS_PER_CLIENT", 1, 100000)) limits.maxConnectionsPerClient = uint32_t(*v);
    // At most half of VANTRY_MAX_CONNECTIONS is used (see ConnectionSet).
    if (auto v = NumberSetting("VANTRY_MAX_UNVERIFIED_CONNECTIONS", 1, 100000)) limits.maxUnverifiedConnections = uint32_t(*v);
    if (auto v = NumberSetting("VANTRY_HANDSHAKE_SECONDS", 1, 3600)) limits.handshakeMilliseconds = uint32_t(*v * 1000);
    // Up to a week; 0 switches the idle limit off.
    if (auto v = NumberSetting("VANTRY_IDLE_SECONDS", 0, 7 * 24 * 3600)) limits.idleMilliseconds = uint32_t(*v * 1000);
    // At least room for one whole 1 MiB record and its mark.
    if (auto v = NumberSetting("VANTRY_RECORD_MEMORY_MB", 2, 1024 * 1024)) limits.recordMemoryBytes = *v * 1024 * 1024;
    // Each call in flight may hold a record of 1 MiB and a reply of 1 MiB.
    if (auto v = NumberSetting("VANTRY_CALLS_PER_CONNECTION", 1, 64)) limits.callsInFlight = uint32_t(*v);
    return limits;
}

}  // namespace vantry::host
