#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "library_fixture.h"
#include "support/temp_folder.h"

namespace {
using namespace vantry::test;

TEST_F(LibraryTest, StartRefusesEmptyTextsWithoutOpeningPorts) {
    uint16_t portmapPort = FreePort();
    ASSERT_EQ(api.Init("127.0.0.1", portmapPort, "C:\\tmp\\vantry-integration\\"), 0);
    struct Case { const char* root; const char* alias; int32_t code; };
    for (Case c : {Case{"", "/", 2}, Case{nullptr, "/", 2}, Case{"\\share\\", "", 3}, Case{"\\share\\", nullptr, 3}}) {
        EXPECT_EQ(api.Start(c.root, c.alias), c.code);
        EXPECT_FALSE(RpcClient().Connect(portmapPort)) << "no port opened";
    }
    EXPECT_STREQ(api.GetVantryServerErrorInfo(3), "[Start]Parameter(strAliasSharePath) is invalid");
}

TEST_F(LibraryTest, FailedStartUndoesItselfSoTheNextStartWorks) {
    // Hold the PORTMAP port on loopback so the listener cannot open.
    HeldPort holder(HeldPort::How::kListenOnLoopback);
    ASSERT_TRUE(holder.Held());
    const uint16_t port = holder.Port();
    ASSERT_EQ(api.Init("127.0.0.1", port, "C:\\tmp\\vantry-integration\\"), 0);
    EXPECT_EQ(api.Start("\\share\\", "/"), 5);
    EXPECT_EQ(api.Share(u"a", u"C:\\tmp", u"\\share\\a"), 7) << "a failed start leaves the server stopped";
    holder.Release();
    ServerPorts ports = StartOnly(port);
    EXPECT_NE(ports.mount, 0) << "the alias was taken back, so it registers again";
}

TEST_F(LibraryTest, InitRefusesAnAddressTooLongForItsBuffer) {
    EXPECT_EQ(api.Init(std::string(127, '1').c_str(), 111, "C:\\tmp\\"), 1);
    EXPECT_EQ(api.Init(nullptr, 111, "C:\\tmp\\"), 1);
}

TEST_F(LibraryTest, RunningServerAnswersStartAtOnceAndStopsOnStop) {
    ServerPorts ports = StartServer();
    ASSERT_NE(ports.nfs, 0);
    ASSERT_NE(ports.mount, 0);
    EXPECT_EQ(api.Start("\\other\\", "/x"), 0) << "already running: returns at once";
    EXPECT_EQ(StopServer(), 0);
    EXPECT_FALSE(RpcClient().Connect(ports.portmap));
    EXPECT_EQ(api.Stop(), 0) << "a second Stop changes nothing";
}

TEST_F(LibraryTest, ServerRunsAgainInTheSameProcessAfterStopAndDestroy) {
    for (int round = 0; round < 2; ++round) {
        ServerPorts ports = StartServer();
        ASSERT_NE(ports.nfs, 0) << round;
        RpcClient client(ports.nfs);
        auto reply = client.Call(MakeCall(1, 100003, 3, 0));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->acceptStatus, 0u);
        StopServer();
        EXPECT_EQ(api.Destroy(), 0);
    }
}

TEST_F(LibraryTest, NfsPortSearchMovesOnWhenItsFirstPortIsTaken) {
    // A Start searches from the port the last one used. That port is held
    // here, by the test itself, on the any address: the search must pass it.
    // (Held by another program instead, it is passed all the same.) No
    // number is assumed: others on the machine open ports in the same range.
    ServerPorts first = StartServer();
    ASSERT_NE(first.nfs, 0);
    StopServer();
    HeldPort holder(first.nfs, HeldPort::How::kListenOnAny);
    ServerPorts ports = StartOnly(first.portmap);
    ASSERT_NE(ports.nfs, 0);
    EXPECT_GT(ports.nfs, first.nfs);
    EXPECT_EQ(GetPort(ports.portmap, 100003, 17), ports.nfs) << "UDP asks get the same port";
    StopServer();
    holder.Release();
    // The next search starts from the port last used.
    ServerPorts again = StartOnly(ports.portmap);
    EXPECT_GE(again.nfs, ports.nfs);
}

// A process started again with the same application data (a fresh copy of
// the library here) listens on the NFS and MOUNT ports the last process
// listened on when they are free, and searches on from them when another
// socket holds them. No number is assumed: the first process is moved off
// the first free ports, so a process that searched from the start points
// again would land below the kept ones. Others on the machine may take a
// kept port meanwhile; the search then passes it (never lands below it), and
// the check is made again with the ports that process kept.
TEST_F(LibraryTest, ANewProcessListensOnThePortsOfTheLastOneWhenTheyAreFree) {
    TempFolder folder("vantry-kept-ports-");
    int copies = 0;
    auto newProcess = [&] {
        StopServer();
        api.Destroy();
        api.Unload();
        const std::string copy = folder.Text() + "/library-" + std::to_string(++copies) + ".so";
        std::filesystem::copy_file(VANTRY_LIBRARY_PATH, copy);
        return api.Load(copy.c_str());
    };

    const ServerPorts first = StartServer();
    ASSERT_NE(first.nfs, 0);
    ASSERT_NE(first.mount, 0);
    StopServer();
    ServerPorts kept;
    {
        HeldPort nfs(first.nfs, HeldPort::How::kListenOnAny), mount(first.mount, HeldPort::How::kListenOnAny);
        kept = StartServer();
    }
    ASSERT_GT(kept.nfs, first.nfs);
    ASSERT_GT(kept.mount, first.mount);

    ServerPorts again;
    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(newProcess()) << dlerror();
        again = StartServer();
        ASSERT_GE(again.nfs, kept.nfs);
        ASSERT_GE(again.mount, kept.mount);
        if (again.nfs == kept.nfs && again.mount == kept.mount) break;
        kept = again;
    }
    EXPECT_EQ(again.nfs, kept.nfs);
    EXPECT_EQ(again.mount, kept.mount);
    RpcClient client(again.nfs);
    auto reply = client.Call(MakeCall(1, 100003, 3, 0));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->acceptStatus, 0u);

    ServerPorts moved;
    {
        StopServer();
        HeldPort nfs(again.nfs, HeldPort::How::kListenOnAny), mount(again.mount, HeldPort::How::kListenOnAny);
        ASSERT_TRUE(newProcess()) << dlerror();
        moved = StartServer();
    }
    EXPECT_GT(moved.nfs, again.nfs);
    EXPECT_GT(moved.mount, again.mount);
}

// Two servers that start at the same moment search the same NFS and MOUNT
// ports; each takes ports of its own and neither start-up fails. (A search
// that probed a port and bound it a moment later gave both the same port,
// and one bind failed.) Two copies of the library give two servers in one
// process, each searching from the first port again.
TEST_F(LibraryTest, ServersStartingTogetherEachTakePortsOfTheirOwn) {
    TempFolder folder("vantry-two-servers-");
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        LibraryApi servers[2];
        std::future<int32_t> started[2];
        std::atomic<bool> go{false};
        for (int i = 0; i < 2; ++i) {
            const std::string copy = folder.Text() + "/library-" + std::to_string(round) + "-" + std::to_string(i) + ".so";
            std::filesystem::copy_file(VANTRY_LIBRARY_PATH, copy);
            ASSERT_TRUE(servers[i].Load(copy.c_str())) << dlerror();
        }
        uint16_t portmap[2] = {};
        for (int i = 0; i < 2; ++i) {
            portmap[i] = FreePort();
            ASSERT_EQ(servers[i].Init("127.0.0.1", portmap[i], "C:\\tmp\\vantry-integration\\"), 0);
            started[i] = std::async(std::launch::async, [&, i] {
                while (!go.load()) std::this_thread::yield();
                return servers[i].Start("\\share\\", "/");
            });
        }
        go = true;
        uint32_t nfs[2] = {}, mount[2] = {};
        for (int i = 0; i < 2; ++i) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while ((nfs[i] == 0 || mount[i] == 0) && std::chrono::steady_clock::now() < end &&
                   started[i].wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
                nfs[i] = GetPort(portmap[i], 100003);
                mount[i] = GetPort(portmap[i], 100005);
            }
        }
        for (int i = 0; i < 2; ++i) {
            EXPECT_NE(started[i].wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
                << "server " << i << " failed to start";
            EXPECT_NE(nfs[i], 0u) << i;
            EXPECT_NE(mount[i], 0u) << i;
        }
        EXPECT_NE(nfs[0], nfs[1]);
        EXPECT_NE(mount[0], mount[1]);
        for (int i = 0; i < 2; ++i) {
            servers[i].Stop();
            started[i].wait();
            servers[i].Destroy();
            servers[i].Unload();
        }
        if (HasFailure()) break;
    }
}

TEST_F(LibraryTest, ConnectionAcceptedBeforeStopIsStillAnsweredAfterIt) {
    ServerPorts ports = StartServer();
    RpcClient client(ports.nfs);
    ASSERT_TRUE(client.Call(MakeCall(1, 100003, 3, 0)));
    StopServer();
    EXPECT_FALSE(RpcClient().Connect(ports.nfs)) << "new clients are refused";
    auto reply = client.Call(MakeCall(2, 100003, 3, 0));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->xid, 2u);
}

std::mutex gEventsMutex;
std::vector<std::string> gEvents;
std::atomic<int32_t> gVerdict{0};
int32_t RecordEvent(const char* text) {
    std::lock_guard lock(gEventsMutex);
    gEvents.emplace_back(text);
    return gVerdict.load();
}

TEST_F(LibraryTest, ConnectVetoClosesPortmapClientsOnly) {
    ServerPorts ports = StartServer();
    gVerdict = 1;
    api.SetCallbackFunction(RecordEvent);
    RpcClient refused(ports.portmap);
    EXPECT_TRUE(refused.ClosedByPeer());
    RpcClient nfsClient(ports.nfs);
    EXPECT_TRUE(nfsClient.Call(MakeCall(1, 100003, 3, 0))) << "NFS clients are never offered to the host";
    {
        std::lock_guard lock(gEventsMutex);
        ASSERT_EQ(gEvents.size(), 1u);
        EXPECT_EQ(gEvents[0].rfind(R"({ "type" : "Connect" , "ip" : "127.0.0.1" , "port" : ")", 0), 0u) << gEvents[0];
    }
    gVerdict = 0;
    RpcClient admitted(ports.portmap);
    EXPECT_TRUE(admitted.Call(MakeCall(2, 100000, 2, 0)));
    StopServer();
    {
        // The callback Stop cleared still hears that the Start it ended returns.
        std::lock_guard lock(gEventsMutex);
        ASSERT_EQ(gEvents.size(), 3u);
        EXPECT_EQ(gEvents[2], R"({ "type" : "Stopped" })");
    }
    // Stop cleared the callback: after a new Start no event reaches the host
    // until it sets the callback again.
    gVerdict = 1;
    StartOnly(ports.portmap);
    RpcClient afterRestart(ports.portmap);
    EXPECT_TRUE(afterRestart.Call(MakeCall(3, 100000, 2, 0))) << "no callback: nobody refuses";
    std::lock_guard lock(gEventsMutex);
    EXPECT_EQ(gEvents.size(), 3u);
}

TEST_F(LibraryTest, TraceSwitchReachesTheProgramsWhileRunning) {
    EXPECT_EQ(api.LogOnOff(1), 0) << "no effect before the first Start";
    ServerPorts ports = StartServer();
    testing::internal::CaptureStdout();
    GetPort(ports.portmap, 100005);
    std::string quiet = testing::internal::GetCapturedStdout();
    EXPECT_EQ(quiet, "") << "Start switches the trace off";
    api.LogOnOff(1);
    testing::internal::CaptureStdout();
    GetPort(ports.portmap, 100005);
    std::string traced = testing::internal::GetCapturedStdout();
    EXPECT_EQ(traced, "PORTMAP GETPORT 100005 " + std::to_string(ports.mount) + "\n");
    api.LogOnOff(0);
}

}  // namespace

namespace {
using namespace vantry::test;

// Of three connections from this address held open at once, how many a
// NULL call answers.
int AnsweredOfThree(uint16_t port) {
    RpcClient clients[3];
    int answered = 0;
    for (RpcClient& client : clients)
        if (client.Connect(port) && client.Call(MakeCall(1, 100003, 3, 0))) ++answered;
    return answered;
}

// A host that links the library sets its limits in main, after the library
// was loaded; Init reads them, and the next Init reads them again.
TEST_F(LibraryTest, LimitsSetBeforeInitApplyAndTheNextInitReadsThemAgain) {
    ::setenv("VANTRY_MAX_CONNECTIONS_PER_CLIENT", "2", 1);  // the library is loaded already
    ServerPorts ports = StartServer();
    ::unsetenv("VANTRY_MAX_CONNECTIONS_PER_CLIENT");
    ASSERT_NE(ports.nfs, 0);
    // The start-up probes' connections end on their own threads: wait for
    // their places (a generous bound, for a loaded machine).
    int answered = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answered != 2 && std::chrono::steady_clock::now() < end) {
        answered = AnsweredOfThree(ports.nfs);
        ASSERT_LE(answered, 2) << "the third connection of one address is refused";
        if (answered != 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(answered, 2);
    StopServer();
    api.Destroy();

    ports = StartServer();  // unset now: the default of 64
    ASSERT_NE(ports.nfs, 0);
    EXPECT_EQ(AnsweredOfThree(ports.nfs), 3);
}

}  // namespace
