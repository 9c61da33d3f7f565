#include "host/lifecycle.h"

#include "host/events.h"
#include "host/free_port.h"
#include "host/identity_store_settings.h"
#include "host/kept_ports.h"
#include "host/runtime.h"
#include "log/app_data.h"

namespace vantry::host {

namespace {
bool Empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// Wide texts are UTF-16 on every platform (wchar_t on Windows, char16_t elsewhere).
const char16_t* Utf16(const VantryWideChar* text) { return reinterpret_cast<const char16_t*>(text); }
static_assert(sizeof(VantryWideChar) == sizeof(char16_t));

// Undoes what a start-up began, so that a failed Start leaves the library
// initialised and a later Start can succeed.
void CloseListeners(Runtime& rt) {
    for (net::Listener& listener : rt.listeners) listener.Close();
}

// The address the PORTMAP listener binds: the listen address, or the any
// address when that text does not parse (the listener falls back to it).
std::string PortmapListenAddress(Runtime& rt) {
    uint32_t address = 0;
    const std::string text = rt.bindAddress.Current();
    if (!platform::ParseDottedIpv4(text.c_str(), &address)) address = 0;
    return platform::DottedIpv4(address);
}

// Tells the host, on Start's thread. The result is ignored.
void SendToHost(HostCallback callback, const std::string& text) {
    if (callback != nullptr) callback(text.c_str());
}

// Opens a listener on the first free port from the one last used.
bool StartSearchedListener(Runtime& rt, ListenerIndex index, std::atomic<uint32_t>& lastPort, uint32_t program) {
    uint16_t port = FindFreePort(rt.listeners[index], lastPort.load());
    if (port == 0) return false;  // never listen on a port the system picks
    lastPort.store(port);
    rt.portmap.SetPort(program, port);
    return true;
}

// What the root's handle is made of: the same export in every load serves it under the same handle.
std::string ExportNameOf(const char* alias, const char* sharePath) { return std::string(alias) + '\n' + sharePath; }

// Until a Start of this process has listened, the searches start from the
// ports the last process listened on.
void SearchFromKeptPorts(Runtime& rt) {
    if (rt.ports.listenedHere || !rt.identities) return;
    if (std::optional<KeptPorts> kept = ReadKeptPorts(*rt.identities)) {
        rt.ports.nfs.store(kept->nfs);
        rt.ports.mount.store(kept->mount);
    }
}

void KeepListenedPorts(Runtime& rt, const ServingPorts& serving) {
    rt.ports.listenedHere = true;
    if (rt.identities) KeepPorts(*rt.identities, {uint16_t(serving.nfs), uint16_t(serving.mount)});
}

// Where handles are recorded across restarts, and the secret that keys them.
void OpenIdentityStore(Runtime& rt) {
    rt.identities = store::IdentityStore::Open(IdentityStoreSettingsFromEnvironment());
    if (!rt.identities) return;  // handles then end with the process, as the log says
    rt.placements = std::make_unique<store::PlacementStore>(*rt.identities);
    rt.files.SetSecret(rt.identities->Secret());
    rt.files.SetRecords(rt.placements.get());
}

}  // namespace

int32_t InitServer(const char* address, uint32_t port, const char* baseFolder) {
    Runtime& rt = TheRuntime();
    // A base folder in no form the system takes would give a server whose
    // every handle is unreachable; it is refused before anything changes.
    if (!share::ShareRegistry::IsUsableBaseFolder(baseFolder)) return VANTRY_INIT_SOCKETS_FAILED;
    if (!platform::StartSocketLibrary()) return VANTRY_INIT_SOCKETS_FAILED;
    if (!rt.bindAddress.UseInitAddress(address)) {
        platform::StopSocketLibrary();
        return VANTRY_INIT_SOCKETS_FAILED;
    }
    // Read here, not at load: a host that links the library sets them with
    // setenv in main, after the library was loaded.
    rt.connections->SetLimits(TransportLimitsFromEnvironment());
    rt.keptCertificate.AtInit(rt.bindAddress, rt.certificates, log::GetAppDataPath());
    rt.nfs->SetOwnerIds({0, 0});
    rt.ports.portmap.store(port & 0xFFFF);
    rt.shares.SetBaseFolder(baseFolder);
    // Once a process, before any call: handles made from now on outlive it.
    if (!rt.identities && rt.started.load() == 0) OpenIdentityStore(rt);
    return VANTRY_OK;
}

int32_t StartServer(const char* sharePath, const char* aliasPath) {
    Runtime& rt = TheRuntime();
    net::Listener& portmapListener = rt.listeners[kPortmapListener];
    ServingPorts serving;
    {
        std::lock_guard lifecycle(rt.lifecycle);
        if (rt.started.load() == 1) return VANTRY_OK;
        if (Empty(sharePath)) return VANTRY_START_SHARE_PATH_INVALID;
        if (Empty(aliasPath)) return VANTRY_START_ALIAS_INVALID;
        if (!rt.shares.AddRootExport(sharePath, aliasPath)) return VANTRY_START_MOUNT_EXPORT_FAILED;
        rt.files.SetExportRoot(rt.shares.RootVirtualPath(), ExportNameOf(aliasPath, sharePath));
        rt.nfs->SetOwnerIds({0, 0});

        rt.server.SetProgram(rpc::SlotOf(rpc::kPortmapProgram), &rt.portmap);
        rt.server.SetProgram(rpc::SlotOf(rpc::kNfsProgram), &*rt.nfs);
        rt.server.SetProgram(rpc::SlotOf(rpc::kMountProgram), &rt.mount);
        for (uint32_t slot = 0; slot < rpc::kProgramSlots; ++slot)
            if (rpc::RpcProgram* program = rt.server.Program(slot)) program->SetTrace(false);
        // No client is answered before the host has heard that the server serves.
        rt.servingGate.Close();
        for (net::Listener& listener : rt.listeners) listener.SetObserver(&rt.servingGate);

        const uint16_t portmapPort = uint16_t(rt.ports.portmap.load());
        rt.portmap.SetPort(rpc::kPortmapProgram, portmapPort);
        serving.address = PortmapListenAddress(rt);
        SearchFromKeptPorts(rt);
        bool listening = portmapListener.Start(portmapPort) &&
                         StartSearchedListener(rt, kNfsListener, rt.ports.nfs, rpc::kNfsProgram) &&
                         StartSearchedListener(rt, kMountListener, rt.ports.mount, rpc::kMountProgram);
        if (!listening) {
            CloseListeners(rt);
            rt.shares.UndoRootExport();
            rt.servingGate.Open();
            return VANTRY_START_FAILED;
        }
        // Nothing reads the root texts before the server runs; recording them
        // also makes the root export stay.
        rt.shares.SetRootSharePath(sharePath);
        portmapListener.SetVetoHook(NotifyConnect);
        // A client that asked for TLS with the probe on the NFS or MOUNT port
        // (Linux's kernel, which needs no PORTMAP when given the ports) is
        // offered once its session has pinned it; on the PORTMAP port every
        // client was offered at accept already.
        rt.listeners[kNfsListener].SetPinnedVetoHook(NotifyConnect);
        rt.listeners[kMountListener].SetPinnedVetoHook(NotifyConnect);
        rt.mount.SetMountHook(NotifyMount);
        rt.started.store(1);
        serving.portmap = portmapPort;
        serving.nfs = rt.listeners[kNfsListener].Port();
        serving.mount = rt.listeners[kMountListener].Port();
        KeepListenedPorts(rt, serving);
    }
    if (!portmapListener.AcceptThreadStarted()) {
        rt.servingGate.Open();
        return VANTRY_START_QUIT_EXCEPT;
    }
    // Outside the lifecycle lock: the host may Share from the event.
    SendToHost(rt.hostCallback.load(), ServingEventText(serving, rt.sslEnabled));
    rt.servingGate.Open();
    portmapListener.WaitForAcceptThread();
    HostCallback callback = rt.callbackAtStop.exchange(nullptr);
    SendToHost(callback != nullptr ? callback : rt.hostCallback.load(), StoppedEventText());
    return VANTRY_OK;
}

int32_t StopServer() {
    Runtime& rt = TheRuntime();
    std::lock_guard lifecycle(rt.lifecycle);
    if (rt.started.load() == 0) return VANTRY_OK;
    // A Stop before the Serving event was sent (or from inside it) leaves
    // no client waiting for it while its listener is closed.
    rt.servingGate.Open();
    CloseListeners(rt);
    // Calls in progress finish before the tables they read are emptied: the
    // clearing holds the call gate (the registry's in-use lock) exclusively.
    rt.shares.ClearForStop();
    rt.mount.SetMountHook(nullptr);
    rt.callbackAtStop.store(rt.hostCallback.exchange(nullptr));
    rt.started.store(0);
    return VANTRY_OK;
}

int32_t DestroyServer() {
    Runtime& rt = TheRuntime();
    if (rt.started.load() == 1) StopServer();
    // The connections Stop left serving end here, before the socket library
    // they use is released; after Destroy no thread of the library runs a
    // connection, so a host may exit at once.
    rt.connections->EndAll();
    platform::StopSocketLibrary();
    rt.ports.portmap.store(111);
    rt.nfs->SetOwnerIds({0, 0});
    rt.bindAddress.UseAnyAddress();
    return VANTRY_OK;
}

void SetHostCallback(HostCallback callback) { TheRuntime().hostCallback.store(callback); }

void SetFallbackAddress(const char* address) {
    Runtime& rt = TheRuntime();
    rt.bindAddress.SetSvrIp(address);
    rt.keptCertificate.AtSvrIp(address, rt.bindAddress, rt.certificates, log::GetAppDataPath());
}

int32_t SwitchTrace(intptr_t on) {
    Runtime& rt = TheRuntime();
    for (uint32_t slot = 0; slot < rpc::kProgramSlots; ++slot)
        if (rpc::RpcProgram* program = rt.server.Program(slot)) program->SetTrace(on != 0);
    return VANTRY_OK;
}

const char* ResultText(uint32_t code) { return TheRuntime().resultCodes.Text(code); }

int32_t AllowPeer(const char* fingerprint) {
    if (fingerprint == nullptr) return VANTRY_OK;
    return TheRuntime().certificates.SetPeerCertFingerprint(fingerprint) ? VANTRY_OK : VANTRY_PEER_FINGERPRINT_INVALID;
}

int64_t ShareItem(const VantryWideChar* fileName, const VantryWideChar* realPath, const VantryWideChar* sharePath) {
    Runtime& rt = TheRuntime();
    return rt.shares.Share(Utf16(fileName), Utf16(realPath), Utf16(sharePath), rt.started.load() == 1);
}

int64_t UnshareItem(const VantryWideChar* sharePath) {
    Runtime& rt = TheRuntime();
    return rt.shares.Unshare(Utf16(sharePath), rt.started.load() == 1);
}

void NotifyMount(const char* clientAddress, const char* point, share::MountEvent kind, bool callerUnverified) {
    HostCallback callback = TheRuntime().hostCallback.load();
    if (callback == nullptr) return;
    std::string text = MountEventText(clientAddress, point,
                                      kind == share::MountEvent::kMount ? MountKind::kMount : MountKind::kUmount,
                                      callerUnverified);
    callback(text.c_str());
}

int32_t NotifyConnect(const platform::SocketAddress& peer) {
    // The host hears of clients only after it has heard that the server serves.
    TheRuntime().servingGate.WaitUntilOpen();
    HostCallback callback = TheRuntime().hostCallback.load();
    if (callback == nullptr) return 0;
    std::string text = ConnectEventText(platform::DottedIpv4(peer.address), platform::NetworkToHost16(peer.port));
    return callback(text.c_str());
}

}  // namespace vantry::host
