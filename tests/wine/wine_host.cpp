// A small Windows host for the end-to-end test: loads vantryserver.dll with
// LoadLibraryW as a Windows host does, pins the one client certificate it
// lets in, serves one shared folder, prints the library's own certificate
// fingerprint and "ready", and stops when its standard input ends or says
// "quit". Every connection is TLS, so the clients (and the test) ask
// PORTMAP for the ports themselves.
//
//   vantry-wine-host LIBRARY PORTMAP-PORT BASE-FOLDER NAME=FOLDER CLIENT-FINGERPRINT
//
// BASE-FOLDER and FOLDER are Windows drive paths; the root local folder is
// BASE-FOLDER\share (the library removes it when it is unloaded).
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "library_api.h"
#include "vantryserver.h"

namespace {

using Api = vantry::host::LibraryApi;

std::wstring Wide(const std::string& utf8) {
    int units = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), int(utf8.size()), nullptr, 0);
    std::wstring wide(size_t(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), int(utf8.size()), wide.data(), units);
    return wide;
}

int32_t OnEvent(const char* eventJson) {
    std::printf("event %s\n", eventJson);
    std::fflush(stdout);
    return 0;  // every client is welcome
}

// The exports of the loaded library; a missing one is reported.
bool ResolveExports(HMODULE library, Api* api) {
    const char* missing = vantry::host::ResolveLibraryApi(
        *api, [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(library, name)); });
    if (missing != nullptr) std::fprintf(stderr, "the library lacks %s\n", missing);
    return missing == nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s LIBRARY PORTMAP-PORT BASE-FOLDER NAME=FOLDER CLIENT-FINGERPRINT\n", argv[0]);
        return 2;
    }
    std::string share = argv[4];
    size_t eq = share.find('=');
    if (eq == 0 || eq == std::string::npos) return 2;
    std::string name = share.substr(0, eq), folder = share.substr(eq + 1);
    uint16_t portmapPort = uint16_t(std::atoi(argv[2]));

    HMODULE library = LoadLibraryW(Wide(argv[1]).c_str());
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    Api api;
    if (!ResolveExports(library, &api)) return 1;

    // The placeholder of the shared item in the root local folder.
    std::string root = std::string(argv[3]) + "\\share";
    CreateDirectoryW(Wide(root).c_str(), nullptr);
    CreateDirectoryW(Wide(root + "\\" + name).c_str(), nullptr);

    if (int32_t code = api.Init("127.0.0.1", portmapPort, argv[3]); code != 0) {
        std::fprintf(stderr, "Init: %s\n", api.GetVantryServerErrorInfo(uint32_t(code)));
        return 1;
    }
    api.SetCallbackFunction(OnEvent);
    if (int32_t code = api.SetPeerCertFp(argv[5]); code != 0) {
        std::fprintf(stderr, "SetPeerCertFp: %s\n", api.GetVantryServerErrorInfo(uint32_t(code)));
        return 1;
    }
    std::atomic<int32_t> started{-1};
    std::atomic<bool> ended{false};
    std::thread server([&] {
        started = api.Start("\\share\\", "/");
        ended = true;
    });
    while (!ended.load() && api.Share(L"probe", L"", L"") == VANTRY_SHARE_NOT_STARTED) Sleep(10);
    if (ended.load()) {
        server.join();
        std::fprintf(stderr, "Start: %s\n", api.GetVantryServerErrorInfo(uint32_t(started.load())));
        api.Destroy();
        return 3;  // the port may be taken: the caller tries another
    }
    std::wstring wideName = Wide(name), wideFolder = Wide(folder), widePath = Wide("\\share\\" + name);
    int64_t shared = api.Share(wideName.c_str(), wideFolder.c_str(), widePath.c_str());
    if (shared != 0) {
        std::fprintf(stderr, "Share: %s\n", api.GetVantryServerErrorInfo(uint32_t(shared)));
        api.Stop();
        server.join();
        api.Destroy();
        return 1;
    }
    char fingerprint[65] = {};
    if (api.GetCertFp(fingerprint, sizeof fingerprint) != 0) std::fprintf(stderr, "GetCertFp failed\n");
    std::printf("fingerprint %s\nready\n", fingerprint);
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
    }
    api.Stop();
    server.join();
    api.Destroy();
    FreeLibrary(library);
    std::printf("stopped\n");
    return started.load() == 0 ? 0 : 1;
}
