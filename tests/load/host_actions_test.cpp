// The host calls Share, Unshare, Stop and Start while clients work: what a
// client was told is written is on disk byte for byte, the server answers a
// fresh client afterwards, and nothing it held is left over.
#include <atomic>
#include <thread>
#include <vector>

#include "client_model.h"
#include "load_fixture.h"

namespace {
using namespace vantry::test;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Clients with mixed workloads in folders of their own while the host
// repeats `hostAction` until they are done; then every folder holds what its
// model says, a fresh client is served and nothing is left over.
class HostActionsTest : public LoadTest {
protected:
    template <typename Action>
    unsigned RunClientsWhile(Action hostAction) {
        const unsigned clients = Setting("VANTRY_HOST_CLIENTS", 8);
        const unsigned operations = Setting("VANTRY_LOAD_OPERATIONS", 60);
        const uint32_t seed = RunSeed();
        ExpectFreshClientServed();
        const ProcessHoldings baseline = ProcessHoldings::Settled();

        std::vector<std::map<std::string, std::string>> models(clients);
        const unsigned cycles = RunClientsWhileHostActs(
            clients,
            [&](unsigned c, nfs_context* nfs) {
                ClientModel client(nfs, "/c" + std::to_string(c), seed + c, 4, 128 * 1024);
                std::string what;
                for (unsigned i = 0; i < operations && !::testing::Test::HasFailure(); ++i) client.Step(&what);
                models[c] = client.Files();
            },
            hostAction);
        std::printf("%u clients, %u host cycles\n", clients, cycles);
        if (HasFailure()) return cycles;

        for (unsigned c = 0; c < clients; ++c) ExpectOnDisk(share() / ("c" + std::to_string(c)), models[c]);
        ExpectFreshClientServed("/c0");
        ExpectBackTo(baseline);
        return cycles;
    }
};

TEST_F(HostActionsTest, ShareAndUnshareWhileClientsWorkLoseNothing) {
    fs::create_directories(drive / "item");
    WriteFile(drive / "item" / "inside.txt", "shared and taken back");
    RunClientsWhile([&](unsigned cycle) {
        const std::string name = "item" + std::to_string(cycle % 3);
        EXPECT_EQ(api.Share(Wide(name).c_str(), u"T:\\item", Wide("\\share\\" + name).c_str()), 0);
        EXPECT_EQ(api.Unshare(Wide("\\share\\" + name).c_str()), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // leaves the clients a core on a small machine
    });
    EXPECT_EQ(ReadFile(drive / "item" / "inside.txt"), "shared and taken back");
}

// Connections accepted before Stop go on serving; new ones wait for Start.
TEST_F(HostActionsTest, StopAndStartWhileClientsWorkLoseNothing) {
    const unsigned cycles = RunClientsWhile([&](unsigned) {
        StopServer();
        ports = StartOnly(ports.portmap, "\\share\\", "/vantry");
        ASSERT_NE(ports.nfs, 0);
        ASSERT_NE(ports.mount, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    EXPECT_GT(cycles, 0u);
}

}  // namespace
