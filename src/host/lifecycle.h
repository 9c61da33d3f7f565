// What the exports do; the exports themselves only forward here.
#pragma once

#include <cstdint>

#include "platform/sockets.h"
#include "share/mount_program.h"
#include "vantryserver.h"

namespace vantry::host {

int32_t InitServer(const char* address, uint32_t port, const char* baseFolder);
int32_t StartServer(const char* sharePath, const char* aliasPath);
int32_t StopServer();
int32_t DestroyServer();
void SetHostCallback(HostCallback callback);
void SetFallbackAddress(const char* address);
int32_t SwitchTrace(intptr_t on);
const char* ResultText(uint32_t code);
// SetPeerCertFp: 0 (also for null, which changes nothing), or
// VANTRY_PEER_FINGERPRINT_INVALID for a text that is no SHA-256 fingerprint.
int32_t AllowPeer(const char* fingerprint);

int64_t ShareItem(const VantryWideChar* fileName, const VantryWideChar* realPath, const VantryWideChar* sharePath);
int64_t UnshareItem(const VantryWideChar* sharePath);

// The PORTMAP listener's veto, and the NFS and MOUNT listeners' for a client
// that opened with the RPC-with-TLS probe once pinned: asks the host through
// the Connect event.
int32_t NotifyConnect(const platform::SocketAddress& peer);
// MOUNT's hook: tells the host about a mount or an unmount.
void NotifyMount(const char* clientAddress, const char* point, share::MountEvent kind, bool callerUnverified);

}  // namespace vantry::host
