// Loads the shipped library with dlopen, as a host does, and runs a server
// on loopback with a free PORTMAP port.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support/rpc_client.h"
#include "library_api.h"
#include "vantryserver.h"

namespace vantry::test {

// The library's exports, resolved from the shipped shared object.
struct LibraryApi : host::LibraryApi {
    void* handle = nullptr;

    // A copy of the library at another path loads as a library of its own,
    // with a server of its own.
    bool Load(const char* path = VANTRY_LIBRARY_PATH) {
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return false;
        return host::ResolveLibraryApi(*this, [&](const char* name) { return dlsym(handle, name); }) == nullptr;
    }
    void Unload() {
        if (handle != nullptr) dlclose(handle);
        handle = nullptr;
    }
};

// Ports of a running server, learnt through PORTMAP.
struct ServerPorts {
    uint16_t portmap = 0, nfs = 0, mount = 0;
};

inline uint32_t GetPort(uint16_t portmapPort, uint32_t program, uint32_t protocol = 6) {
    RpcClient client(portmapPort);
    auto reply = client.Call(MakeCall(77, 100000, 2, 3, XdrWriter().U32(program).U32(3).U32(protocol).U32(0).bytes));
    if (!reply || reply->acceptStatus != 0) return 0;
    return reply->Body().U32();
}

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(api.Load()) << dlerror(); }
    void TearDown() override {
        if (api.handle == nullptr) return;  // the test unloaded it itself
        StopServer();
        api.Destroy();
        api.Unload();
    }

    // How the start-up asks PORTMAP for a program's port: plain, or inside TLS.
    using PortQuery = std::function<uint32_t(uint16_t portmapPort, uint32_t program)>;
    static uint32_t PlainQuery(uint16_t portmapPort, uint32_t program) { return GetPort(portmapPort, program); }

    // Init on loopback with a free PORTMAP port, Start on a thread of its
    // own, and wait until the listeners answer. A port found free can be
    // taken by another process before Start binds it; Start then returns 5
    // at once, and the start-up is done again with another port.
    ServerPorts StartServer(const char* root = "\\share\\", const char* alias = "/",
                            const std::string& base = "C:\\tmp\\vantry-integration\\",
                            const PortQuery& query = PlainQuery) {
        ServerPorts ports;
        for (int attempt = 0; attempt < 20; ++attempt) {
            const uint16_t portmapPort = FreePort();
            EXPECT_EQ(api.Init("127.0.0.1", portmapPort, base.c_str()), 0);
            ports = StartOnly(portmapPort, root, alias, query);
            if (!StartEndedWith(VANTRY_START_FAILED)) break;
        }
        return ports;
    }
    ServerPorts StartOnly(uint16_t portmapPort, const char* root = "\\share\\", const char* alias = "/",
                          const PortQuery& query = PlainQuery) {
        ServerPorts ports;
        ports.portmap = portmapPort;
        std::string r = root, a = alias;
        startResult = std::async(std::launch::async, [this, r, a] { return api.Start(r.c_str(), a.c_str()); });
        // Generous: a loaded machine may be slow, and the bound costs nothing
        // once the listeners answer.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end && !StartEnded()) {
            bool listening = RpcClient().Connect(portmapPort);  // closed at once: it holds no place
            if (listening) {
                ports.nfs = uint16_t(query(portmapPort, 100003));
                ports.mount = uint16_t(query(portmapPort, 100005));
                if (ports.nfs != 0 && ports.mount != 0) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ports;
    }
    // Whether Start has returned (a running server keeps it blocked).
    bool StartEnded() const {
        return startResult.valid() && startResult.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
    }
    bool StartEndedWith(int32_t code) const { return StartEnded() && startResult.get() == code; }
    // Stop; Start's thread then returns 0.
    int32_t StopServer() {
        int32_t stopped = api.Stop();
        if (startResult.valid()) {
            EXPECT_EQ(startResult.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            EXPECT_EQ(startResult.get(), 0);
            startResult = {};
        }
        return stopped;
    }

    LibraryApi api;
    std::shared_future<int32_t> startResult;
};

// Runs a command and gives its exit status and output.
struct CommandResult {
    int status = -1;
    std::string output;
};

inline CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace vantry::test
