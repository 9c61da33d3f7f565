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
    std::vector<std::string> others;
};
CallbackCalls* gCalls = nullptr;

// Every export the header allows a callback, from the Connect event (the
// PORTMAP accept thread) and from the Mount event (inside the RPC dispatch).
int32_t CallExports(const char* json) {
    CallbackCalls& calls = *gCalls;
    const std::string text(json);
    if (text.find("\"Connect\"") == std::string::npos && text.find("\"Mount\"") == std::string::npos) {
        std::lock_guard lock(calls.mutex);
        calls.others.emplace_back(json);  // Stopped, after the Share and Unshare answer 17
        return 0;
    }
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
    EXPECT_EQ(calls.others, std::vector<std::string>{R"({ "type" : "Stopped" })"});
}

// What the host hears of Start: one Serving event with the ports before any
// other event, one Stopped event as Start returns. A host that knows only
// Connect, Mount and Umount and answers anything else as an error is served
// all the same: the result of both is ignored.
std::mutex gKnownMutex;
std::vector<std::string> gKnownEvents;
int32_t KnownTypesOnly(const char* json) {
    const std::string text(json);
    std::lock_guard lock(gKnownMutex);
    gKnownEvents.push_back(text);
    for (const char* known : {"\"Connect\"", "\"Mount\"", "\"Umount\""})
        if (text.find(known) != std::string::npos) return 0;
    return 1;
}

TEST_F(LibraryTest, HostHearsWhenStartServesWithItsPortsAndWhenItStops) {
    {
        std::lock_guard lock(gKnownMutex);
        gKnownEvents.clear();
    }
    const fs::path base = fs::temp_directory_path() / ("vantry-known-" + std::to_string(::getpid()));
    fs::create_directories(base / "share");
    api.SetCallbackFunction(KnownTypesOnly);
    ServerPorts ports = StartServer("\\share\\", "/", base.string() + "/");
    ASSERT_NE(ports.mount, 0);
    EXPECT_FALSE(StartEnded()) << "a Serving event answered 1 does not stop the server";
    RpcClient mount(ports.mount);
    auto mounted = mount.Call(MakeCall(2, 100005, 3, 1, XdrWriter().String("/").bytes));
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->Body().U32(), 0u);
    ASSERT_TRUE(mount.Call(MakeCall(3, 100005, 3, 3, XdrWriter().String("/").bytes)));
    StopServer();
    fs::remove_all(base);

    std::lock_guard lock(gKnownMutex);
    std::vector<std::string> others;  // every event but the Connect events of the port queries
    for (const std::string& event : gKnownEvents)
        if (event.find("\"Connect\"") == std::string::npos) others.push_back(event);
    ASSERT_FALSE(gKnownEvents.empty());
    EXPECT_EQ(gKnownEvents.front(),
              R"({ "type" : "Serving" , "ip" : "127.0.0.1" , "portmap" : ")" + std::to_string(ports.portmap) +
                  R"(" , "nfs" : ")" + std::to_string(ports.nfs) + R"(" , "mount" : ")" + std::to_string(ports.mount) +
                  R"(" , "tls" : "off" })")
        << "first, with the ports PORTMAP gives";
    EXPECT_EQ(others, (std::vector<std::string>{gKnownEvents.front(),
                                                R"({ "type" : "Mount" , "ip" : "127.0.0.1" , "point" : "\\share" })",
                                                R"({ "type" : "Umount" , "ip" : "127.0.0.1" , "point" : "\\share"  })",
                                                R"({ "type" : "Stopped" })"}));
}

// The Serving event comes once the server runs: a host may share from it,
// and a failed Start sends neither event.
int32_t ShareOnServing(const char* json) {
    std::lock_guard lock(gKnownMutex);
    gKnownEvents.emplace_back(json);
    if (gKnownEvents.back().find("\"Serving\"") != std::string::npos && gCalls != nullptr)
        gCalls->results.push_back(gCalls->api->Share(u"item", gCalls->realPath.c_str(), u"\\share\\item"));
    return 0;
}

TEST_F(LibraryTest, HostMayShareFromTheServingEventAndAFailedStartSendsNone) {
    const fs::path real = fs::temp_directory_path() / ("vantry-serving-" + std::to_string(::getpid()));
    fs::create_directories(real);
    CallbackCalls calls;
    calls.api = &api;
    const std::string realText = real.string();
    calls.realPath = std::u16string(u"C:") + std::u16string(realText.begin(), realText.end());
    gCalls = &calls;
    {
        std::lock_guard lock(gKnownMutex);
        gKnownEvents.clear();
    }
    HeldPort holder(HeldPort::How::kListenOnLoopback);
    ASSERT_TRUE(holder.Held());
    ASSERT_EQ(api.Init("127.0.0.1", holder.Port(), "C:\\tmp\\vantry-integration\\"), 0);
    api.SetCallbackFunction(ShareOnServing);
    EXPECT_EQ(api.Start("\\share\\", "/"), 5);
    {
        std::lock_guard lock(gKnownMutex);
        EXPECT_TRUE(gKnownEvents.empty()) << gKnownEvents.front();
    }
    holder.Release();
    ServerPorts ports = StartOnly(holder.Port());
    ASSERT_NE(ports.mount, 0);
    EXPECT_EQ(api.Unshare(u"\\share\\item"), 0) << "shared from the Serving event";
    StopServer();
    gCalls = nullptr;
    fs::remove_all(real);
    EXPECT_EQ(calls.results, std::vector<int64_t>{0});
}

}  // namespace
