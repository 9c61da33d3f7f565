// The twelve exported functions. Each forwards to the library's own code;
// nothing is thrown across this boundary.
#include "vantryserver.h"

#include "host/lifecycle.h"
#include "host/result_codes.h"
#include "host/runtime.h"

namespace {
// Builds every process-wide object when the library is loaded and tears
// them down when it is unloaded.
struct LibraryLifetime {
    // The exports work on the runtime made here, so a call needs this constructor finished and the
    // destructor not yet begun.
    LibraryLifetime() { vantry::host::LoadRuntime(); }
    ~LibraryLifetime() { vantry::host::UnloadRuntime(); }
} gLibraryLifetime;

// Turns an exception thrown by body into onFailure, which takes the type body returns: int64_t for
// Share and Unshare.
template <typename Body>
auto Guarded(Body body, decltype(body()) onFailure) noexcept {
    try {
        return body();
    } catch (...) {
        return onFailure;
    }
}
}  // namespace

using namespace vantry::host;

extern "C" {

VANTRY_API int32_t Init(const char* address, uint32_t port, const char* baseFolder) {
    return Guarded([&] { return InitServer(address, port, baseFolder); }, VANTRY_INIT_SOCKETS_FAILED);
}

// A successful start blocks here until the PORTMAP accept thread ends, so Stop has to come from
// another thread. When the server is already started it returns VANTRY_OK without waiting.
VANTRY_API int32_t Start(const char* strSharePath, const char* strAliasSharePath) {
    return Guarded([&] { return StartServer(strSharePath, strAliasSharePath); }, int32_t(VANTRY_START_FAILED));
}

// Stopping a running server also clears the host callback; a host that starts again must set it
// again to get events.
VANTRY_API int32_t Stop(void) {
    return Guarded([] { return StopServer(); }, int32_t(VANTRY_STOP_FAILED));
}

// Stops a server still running, then puts the PORTMAP port back to 111, so Init must run again to
// restore the host's port.
VANTRY_API int32_t Destroy(void) {
    return Guarded([] { return DestroyServer(); }, int32_t(VANTRY_DESTROY_FAILED));
}

VANTRY_API int64_t Share(const VantryWideChar* strFileName, const VantryWideChar* strFileRealPath,
                         const VantryWideChar* strSharePath) {
    return Guarded([&] { return ShareItem(strFileName, strFileRealPath, strSharePath); },
                   int64_t(VANTRY_SHARE_MOUNT_EXPORT_FAILED));
}

VANTRY_API int64_t Unshare(const VantryWideChar* strSharePath) {
    return Guarded([&] { return UnshareItem(strSharePath); }, int64_t(VANTRY_UNSHARE_SHARE_PATH_ERROR));
}

// Only an atomic store; null switches the events off, as both notifiers test for it.
VANTRY_API void SetCallbackFunction(HostCallback callback) { SetHostCallback(callback); }

VANTRY_API void SetSvrIP(const char* address) {
    // Guarded needs a value to return, hence the dummy 0.
    Guarded([&] { SetFallbackAddress(address); return 0; }, 0);
}

// Reaches only programs that Start has registered, and Start's set-up switches their trace off, so
// call this after it.
VANTRY_API int32_t LogOnOff(intptr_t on) { return SwitchTrace(on); }

VANTRY_API int32_t GetCertFp(char* buffer, int32_t size) {
    return Guarded([&] { return TheRuntime().certificates.GetCertFp(buffer, size); },
                   int32_t(VANTRY_CERT_FP_EMPTY));
}

VANTRY_API int32_t SetPeerCertFp(const char* fingerprint) {
    return Guarded([&] { return AllowPeer(fingerprint); }, VANTRY_PEER_FINGERPRINT_INVALID);
}

VANTRY_API const char* GetVantryServerErrorInfo(uint32_t code) { return ResultText(code); }

}  // extern "C"
