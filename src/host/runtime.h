// Every process-wide object of the library, in the order the library sets
// them up at load. Members are constructed in declaration order and
// destroyed in reverse, so this one struct states both orders.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "host/result_codes.h"
#include "net/bind_address.h"
#include "net/connection_set.h"
#include "net/listener.h"
#include "nfs/nfs_entry.h"
#include "rpc/portmap.h"
#include "rpc/rpc_server.h"
#include "vantryserver.h"

namespace vantry::host {

enum ListenerIndex { kPortmapListener = 0, kNfsListener = 1, kMountListener = 2, kListenerCount = 3 };

struct Runtime {
    Runtime();
    ~Runtime();

    // 1. result codes
    ResultCodeTable resultCodes;
    // 2. RPC dispatch (the dispatch lock) and the programs
    rpc::CVRXServer server;
    rpc::AdvertisedPorts ports;
    rpc::CVRXPMCmd portmap{ports};
    nfs::CVRXBaseCmd nfs;
    // 3. transport: the connections outlive the listeners that make them
    net::BindAddress bindAddress;
    net::ConnectionSet connections;
    net::CVRXListener listeners[kListenerCount] = {{connections, bindAddress},
                                                   {connections, bindAddress},
                                                   {connections, bindAddress}};

    // Host-facing state.
    std::atomic<int32_t> started{0};
    std::atomic<HostCallback> hostCallback{nullptr};
    std::mutex lifecycle;  // Start's set-up and Stop's tear-down do not interleave
};

// The library's runtime; exists from load to unload.
Runtime& TheRuntime();
// Builds and tears down the runtime; called once each by the library's load
// and unload, and by tests.
void LoadRuntime();
void UnloadRuntime();

}  // namespace vantry::host
