#include "host/transport_settings.h"

#include <charconv>
#include <optional>
#include <string>

#include "log/log.h"
#include "platform/environment.h"

namespace vantry::host {

namespace {

// The value of a setting in minimum..maximum, or none (logged when it is set
// but not a decimal number in that range).
std::optional<uint64_t> Setting(const char* name, uint64_t minimum, uint64_t maximum) {
    std::optional<std::string> text = platform::GetEnvironmentVariable(name);
    if (!text || text->empty()) return std::nullopt;
    uint64_t value = 0;
    const char* end = text->data() + text->size();
    auto [stop, error] = std::from_chars(text->data(), end, value);
    if (error == std::errc() && stop == end && value >= minimum && value <= maximum) return value;
    log::Log(std::string("setting ") + name + " ignored, not a number in " + std::to_string(minimum) + ".." +
             std::to_string(maximum) + ": " + *text);
    return std::nullopt;
}

}  // namespace

net::TransportLimits TransportLimitsFromEnvironment() {
    net::TransportLimits limits;
    if (auto v = Setting("VANTRY_MAX_CONNECTIONS", 1, 100000)) limits.maxConnections = uint32_t(*v);
    if (auto v = Setting("VANTRY_MAX_CONNECTIONS_PER_CLIENT", 1, 100000)) limits.maxConnectionsPerClient = uint32_t(*v);
    // At most half of VANTRY_MAX_CONNECTIONS is used (see ConnectionSet).
    if (auto v = Setting("VANTRY_MAX_UNVERIFIED_CONNECTIONS", 1, 100000)) limits.maxUnverifiedConnections = uint32_t(*v);
    if (auto v = Setting("VANTRY_HANDSHAKE_SECONDS", 1, 3600)) limits.handshakeMilliseconds = uint32_t(*v * 1000);
    // Up to a week; 0 switches the idle limit off.
    if (auto v = Setting("VANTRY_IDLE_SECONDS", 0, 7 * 24 * 3600)) limits.idleMilliseconds = uint32_t(*v * 1000);
    // At least room for one whole 1 MiB record and its mark.
    if (auto v = Setting("VANTRY_RECORD_MEMORY_MB", 2, 1024 * 1024)) limits.recordMemoryBytes = *v * 1024 * 1024;
    // Each call in flight may hold a record of 1 MiB and a reply of 1 MiB.
    if (auto v = Setting("VANTRY_CALLS_PER_CONNECTION", 1, 64)) limits.callsInFlight = uint32_t(*v);
    return limits;
}

}  // namespace vantry::host
