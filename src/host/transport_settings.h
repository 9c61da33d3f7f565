// The transport bounds as the host sets them: environment variables read at
// every Init (the exported interface has no place for them), so a host may
// set them in its own main before it calls Init. Unset or unusable values
// keep the defaults; an unusable one is logged.
#pragma once

#include "net/transport_limits.h"

namespace vantry::host {

// VANTRY_MAX_CONNECTIONS, VANTRY_MAX_CONNECTIONS_PER_CLIENT,
// VANTRY_MAX_UNVERIFIED_CONNECTIONS, VANTRY_HANDSHAKE_SECONDS,
// VANTRY_IDLE_SECONDS (0: no idle limit), VANTRY_RECORD_MEMORY_MB,
// VANTRY_CALLS_PER_CONNECTION.
net::TransportLimits TransportLimitsFromEnvironment();

}  // namespace vantry::host
