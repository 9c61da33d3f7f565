// The NFS and MOUNT ports a process listened on, kept in the identity store,
// so that the next process (the host restarted, killed, the computer
// rebooted) searches from them and, when they are free, listens where its
// clients last found it: Linux's kernel client keeps the port of its
// connection and does not ask PORTMAP again.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "store/identity_store.h"

namespace vantry::host {

// The named value of the store that holds them.
inline constexpr std::string_view kKeptPortsKey = "listen ports";

struct KeptPorts {
    uint16_t nfs = 0, mount = 0;
    bool operator==(const KeptPorts&) const = default;
};

// The ports kept; none when none are, or what is kept is no pair of ports.
std::optional<KeptPorts> ReadKeptPorts(store::IdentityStore& store);
// Keeps them, unless they are the ones kept already: a Start on the same
// ports as the last writes nothing.
void KeepPorts(store::IdentityStore& store, KeptPorts ports);

}  // namespace vantry::host
