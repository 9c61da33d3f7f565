// Every process-wide object of the library, in the order the library sets
// them up at load. Members are constructed in declaration order and
// destroyed in reverse, so this one struct states both orders.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "host/kept_certificate.h"
#include "host/namespace_settings.h"
#include "host/result_codes.h"
#include "host/serving_gate.h"
#include "host/transport_settings.h"
#include "net/bind_address.h"
#include "net/connection_set.h"
#include "net/listener.h"
#include "net/tls_session.h"
#include "net/ssl_switch.h"
#include "nfs/file_handle_table.h"
#include "nfs/nfs_program.h"
#include "nfs/share_scope.h"
#include "platform/threads.h"
#include "rpc/portmap_program.h"
#include "rpc/rpc_server.h"
#include "rpc/tls_probe.h"
#include "security/certificate_store.h"
#include "share/mount_program.h"
#include "share/share_registry.h"
#include "store/identity_store.h"
#include "store/placement_store.h"
#include "vantryserver.h"

namespace vantry::host {

enum ListenerIndex { kPortmapListener = 0, kNfsListener = 1, kMountListener = 2, kListenerCount = 3 };

struct Runtime {
    Runtime();
    ~Runtime();

    // 1. result codes
    ResultCodeTable resultCodes;
    // The identity store, opened by the first Init (it reads the host's
    // settings); null before, or when none can be had. Declared before the
    // table that records into it, so it outlives every call.
    std::unique_ptr<store::IdentityStore> identities;
    std::unique_ptr<store::PlacementStore> placements;  // the table's records in it
    // 2. the file handle table and its path tree
    nfs::FileHandleTable files;
    // 3. the local key and certificate, the allowed peers (the first log
    //    line makes the log writer)
    security::CertificateStore certificates;
    // Whether Init puts the kept pair in the store's place, and for which address.
    KeptCertificate keptCertificate;
    // 4. the TLS switch, and what every TLS connection shares; it outlives
    //    the connections below
    bool sslEnabled = net::LoadSslSwitch();
    net::TlsEndpoint tls{certificates};
    // The RPC-with-TLS probe each listener takes (in ListenerIndex order):
    // a NULL call of the program and versions it serves.
    rpc::TlsProbe tlsProbes[kListenerCount] = {{rpc::kPortmapProgram, {2, 2}}, {rpc::kNfsProgram, {3, 3}},
                                  {rpc::kMountProgram, {1, 3}}};
    // 5. RPC dispatch and PORTMAP
    rpc::RpcServer server;
    // What the listeners hand records to: the server, once the host was told it serves.
    ServingGate servingGate{server};
    rpc::PortmapProgram portmap;
    // 6. MOUNT with its export table and mount list
    share::MountProgram mount{files};
    // 7. the share registry; unloading removes the root local folder here
    share::ShareRegistry shares{mount.Exports()};
    // 8. the NFS program, whose procedure handler is made on first use
    struct ShareScope final : nfs::IShareScope {
        explicit ShareScope(const share::ShareRegistry& registry) : registry(registry) {}
        bool ShareTopOf(const std::string& localPath, std::string* top) const override {
            return registry.ShareTopOf(localPath, top);
        }
        std::vector<std::string> FolderTops() const override { return registry.FolderTops(); }
        bool ChildrenNameThemselves(const std::string& folder, const std::string& top) const override {
            return registry.ChildrenNameThemselves(folder, top);
        }
        std::shared_ptr<const platform::ShareTop> OpenedTop(const std::string& top) const override {
            return registry.OpenedTop(top);
        }
        std::shared_lock<platform::FairSharedMutex> HoldForCall() const override { return registry.HoldForCall(); }
        const share::ShareRegistry& registry;
    } shareScope{shares};
    // How CREATE and RMDIR treat what is there (VANTRY_CLASSIC_NAMESPACE).
    nfs::NamespaceRules namespaceRules = NamespaceRulesFromEnvironment();
    // Its open-stream table has a sweeper thread waiting on a condition; the
    // system ends that thread at process exit, and destroying a condition a
    // thread still waited on never returns.
    platform::KeptAtProcessExit<nfs::NfsProgram> nfs;
    // 9. transport: the connections outlive the listeners that make them,
    //    and end before anything they use goes away
    net::BindAddress bindAddress;
    // Its limits are the defaults until Init reads the host's settings.
    platform::KeptAtProcessExit<net::ConnectionSet> connections;
    net::Listener listeners[kListenerCount] = {{*connections, bindAddress},
                                                   {*connections, bindAddress},
                                                   {*connections, bindAddress}};

    // Host-facing state.
    // gPortmapPort, and where the searches for the NFS and MOUNT ports start
    // (the ports last used; until a Start of this process listened, the ones
    // the last process kept: kept_ports.h); PORTMAP answers from its own table.
    struct Ports {
        std::atomic<uint32_t> portmap{111};
        std::atomic<uint32_t> nfs{52049};
        std::atomic<uint32_t> mount{51058};
        bool listenedHere = false;  // under `lifecycle`
    } ports;
    std::atomic<int32_t> started{0};
    std::atomic<HostCallback> hostCallback{nullptr};
    // The callback Stop cleared: the Stopped event of the Start it ends goes there.
    std::atomic<HostCallback> callbackAtStop{nullptr};
    std::mutex lifecycle;  // Start's set-up and Stop's tear-down do not interleave
};

// The library's runtime; exists from load to unload.
Runtime& TheRuntime();
// Builds and tears down the runtime; called once each by the library's load
// and unload, and by tests.
void LoadRuntime();
void UnloadRuntime();

}  // namespace vantry::host
