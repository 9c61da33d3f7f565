// What the header promises a host beyond the result codes: how it sees that
// Start has succeeded, and which exports its callback may call.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "library_fixture.h"

namespace {
using namespace vantry::test;
namespace fs = std::filesystem;

// Unshare of the reserved top changes nothing and tells whether the server
// runs: 17 before Start and after Stop, 20 while it runs.
TEST_F(LibraryTest, UnshareOfTheReservedTopTellsWhetherTheServerRuns) {
    ASSERT_EQ(api.Init("127.0.0.1", FreePort(), "C:\\tmp\\vantry-integration\\"), 0);
    EXPECT_EQ(api.Unshare(u"\\share\\"), 17);
    ServerPorts ports = StartServer();
    ASSERT_NE(ports.mount, 0);
    EXPECT_EQ(api.Unshare(u"\\share\\"), 20);
    StopServer();
    EXPECT_EQ(api.Unshare(u"\\share\\"), 17);
}

struct CallbackCalls {
    LibraryApi* api = nullptr;
    std::u16string realPath;
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<int64_t> results;
};
CallbackCalls* gCalls = nullptr;

// Every export the header allows a callback, from the Connect event (the
// PORTMAP accept thread) and from the Mount event (inside the RPC dispatch).
int32_t CallExports(const char* json) {
    CallbackCalls& calls = *gCalls;
    const bool connect = std::string(json).find("\"Connect\"") != std::string::npos;
    const std::u16string sharePath = connect ? u"\\share\\from-connect" : u"\\share\\from-mount";
    std::vector<int64_t> results;
    results.push_back(calls.api->Share(u"item", calls.realPath.c_str(), sharePath.c_str()));
    results.push_back(calls.api->Unshare(sharePath.c_str()));
    char fingerprint[65];
    results.push_back(calls.api->GetCertFp(fingerprint, sizeof fingerprint));
    calls.api->SetPeerCertFp("0000000000000000000000000000000000000000000000000000000000000000");
    results.push_back(calls.api->LogOnOff(0));
    results.push_back(std::string(calls.api->GetVantryServerErrorInfo(0)) == "Success" ? 0 : -1);
    calls.api->SetCallbackFunction(CallExports);
    std::lock_guard lock(calls.mutex);
    calls.events.emplace_back(json);
    calls.results.insert(calls.results.end(), results.begin(), results.end());
    return 0;
}

TEST_F(LibraryTest, CallbackMayShareUnshareAndAskTheCertificate) {
    const fs::path real = fs::temp_directory_path() / ("vantry-callback-" + std::to_string(::getpid()));
    fs::create_directories(real / "base" / "share");
    fs::create_directories(real / "item");
    CallbackCalls calls;
    calls.api = &api;
    const std::string realText = (real / "item").string();
    calls.realPath.assign(realText.begin(), realText.end());
    gCalls = &calls;

    ServerPorts ports = StartServer("\\share\\", "/", (real / "base").string() + "/");
    ASSERT_NE(ports.mount, 0);
    api.SetCallbackFunction(CallExports);
    EXPECT_NE(GetPort(ports.portmap, 100005), 0u) << "the Connect event's calls returned";
    RpcClient client(ports.mount);
    auto reply = client.Call(MakeCall(7, 100005, 3, 1, XdrWriter().String("/").bytes));
    ASSERT_TRUE(reply) << "the Mount event's calls returned";
    EXPECT_EQ(reply->Body().U32(), 0u);
    StopServer();
    api.SetCallbackFunction(nullptr);
    gCalls = nullptr;
    fs::remove_all(real);

    std::lock_guard lock(calls.mutex);
    ASSERT_EQ(calls.events.size(), 2u);
    EXPECT_NE(calls.events[0].find("\"Connect\""), std::string::npos) << calls.events[0];
    EXPECT_NE(calls.events[1].find("\"Mount\""), std::string::npos) << calls.events[1];
    EXPECT_EQ(calls.results, std::vector<int64_t>(10, 0));
}

}  // namespace
