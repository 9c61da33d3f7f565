// A stand-in for the server library, for the host program's failure paths:
// it starts and stops like the real one, but its PORTMAP port tells nothing.
// With SILENT_SERVER_LISTEN=1 a listener on that port closes every client at
// once (neither a TLS handshake nor a plain answer); otherwise nobody listens.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vantryserver.h"

namespace {
std::mutex gMutex;
std::condition_variable gStopped;
bool gRunning = false;
uint32_t gPort = 0;
}  // namespace

extern "C" {

VANTRY_API int32_t Init(const char*, uint32_t port, const char*) {
    gPort = port;
    return 0;
}

VANTRY_API int32_t Start(const char*, const char*) {
    int listener = -1;
    const char* listen = std::getenv("SILENT_SERVER_LISTEN");
    if (listen != nullptr && std::strcmp(listen, "1") == 0) {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(gPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0)
            return 5;
    }
    std::unique_lock lock(gMutex);
    gRunning = true;
    while (gRunning) {
        if (listener < 0) {
            gStopped.wait(lock);
            continue;
        }
        lock.unlock();
        timeval limit{0, 100000};
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(listener, &ready);
        if (::select(listener + 1, &ready, nullptr, nullptr, &limit) > 0) ::close(::accept(listener, nullptr, nullptr));
        lock.lock();
    }
    if (listener >= 0) ::close(listener);
    return 0;
}

VANTRY_API int32_t Stop(void) {
    std::lock_guard lock(gMutex);
    gRunning = false;
    gStopped.notify_all();
    return 0;
}

VANTRY_API int32_t Destroy(void) { return 0; }

VANTRY_API int64_t Share(const VantryWideChar*, const VantryWideChar*, const VantryWideChar*) {
    std::lock_guard lock(gMutex);
    return gRunning ? 0 : VANTRY_SHARE_NOT_STARTED;
}

VANTRY_API int64_t Unshare(const VantryWideChar*) { return 0; }
VANTRY_API void SetCallbackFunction(HostCallback) {}
VANTRY_API void SetSvrIP(const char*) {}
VANTRY_API int32_t LogOnOff(intptr_t) { return 0; }

VANTRY_API int32_t GetCertFp(char* buffer, int32_t size) {
    if (size < 65) return 22;
    std::memset(buffer, 'a', 64);
    buffer[64] = '\0';
    return 0;
}

VANTRY_API int32_t SetPeerCertFp(const char*) { return 0; }
VANTRY_API const char* GetVantryServerErrorInfo(uint32_t code) { return code == 0 ? "Success" : "failure"; }

}  // extern "C"
