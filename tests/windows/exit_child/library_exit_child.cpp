// A Windows host that ends its process with a client still connected, for
// the library-exit test: loads vantryserver.dll with LoadLibraryW, starts
// the server with TLS off (the test's application-data folder holds the
// marker), connects one client that completes a PORTMAP NULL call and stays
// connected, then takes one of the ways out a host may take and returns
// from main.
//
//   vantry_exit_child LIBRARY BASE-FOLDER APP-DATA destroy|stop|running
//
// Exit status 0 once the process has ended; 2 to 6 when a step before the
// exit failed. A process that never ends is the fault under test.
#include "support/windows_header.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "library_api.h"
#include "vantryserver.h"

namespace {

using Api = vantry::host::LibraryApi;

// The exports of the loaded library; a missing one is reported.
bool ResolveExports(HMODULE library, Api* api) {
    const char* missing = vantry::host::ResolveLibraryApi(
        *api, [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(library, name)); });
    if (missing != nullptr) std::fprintf(stderr, "the library lacks %s\n", missing);
    return missing == nullptr;
}

// A port free on the loopback address now.
uint16_t FreePort() {
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof local;
    uint16_t port = 0;
    if (bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        port = ntohs(local.sin_port);
    closesocket(probe);
    return port;
}

// A client whose PORTMAP NULL call was answered: its connection's thread
// runs in the library. The socket is never closed: the process ends with it.
bool ConnectedClient(uint16_t port) {
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(port);
    if (connect(client, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) return false;
    // Record mark (last fragment, 40 bytes), xid, CALL, RPC 2, PORTMAP 100000
    // version 2, procedure NULL, no credentials, no verifier.
    const uint32_t call[] = {0x80000028u, 0x1234u, 0, 2, 100000u, 2, 0, 0, 0, 0, 0};
    char bytes[sizeof call];
    for (size_t i = 0; i < sizeof call / sizeof call[0]; ++i) {
        const uint32_t word = htonl(call[i]);
        std::memcpy(bytes + 4 * i, &word, 4);
    }
    if (send(client, bytes, int(sizeof bytes), 0) != int(sizeof bytes)) return false;
    DWORD timeoutMs = 20000;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
    char reply[4];
    return recv(client, reply, int(sizeof reply), MSG_WAITALL) == int(sizeof reply);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: vantry_exit_child LIBRARY BASE-FOLDER APP-DATA destroy|stop|running\n");
        return 2;
    }
    const std::wstring mode = argv[4];
    WSADATA winsock;
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) return 3;
    // The library reads the TLS switch when it is loaded.
    SetEnvironmentVariableW(L"APPDATA", argv[3]);
    HMODULE library = LoadLibraryW(argv[1]);
    Api api;
    if (library == nullptr || !ResolveExports(library, &api)) return 4;

    const uint16_t port = FreePort();
    char base[MAX_PATH * 3] = {};
    WideCharToMultiByte(CP_UTF8, 0, argv[2], -1, base, int(sizeof base) - 2, nullptr, nullptr);
    std::strcat(base, "\\");
    if (port == 0 || api.Init("127.0.0.1", port, base) != 0) return 5;
    std::atomic<bool> startEnded{false};
    std::thread server([&] {
        api.Start("\\share\\", "/");
        startEnded = true;
    });
    const VantryWideChar probe[] = {'p', 'r', 'o', 'b', 'e', 0}, none[] = {0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!startEnded && api.Share(probe, none, none) == VANTRY_SHARE_NOT_STARTED &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (startEnded || !ConnectedClient(port)) return 6;

    if (mode == L"running") {
        server.detach();  // the host's thread stays blocked in Start until the process ends
    } else {
        api.Stop();
        server.join();
        if (mode == L"destroy") api.Destroy();
    }
    FreeLibrary(library);
    std::printf("exiting\n");
    std::fflush(stdout);
    return 0;
}
