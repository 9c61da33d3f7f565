// Many libnfs clients at once, each with a mixed workload in a folder of its
// own, and one client checked after every step of a long random sequence:
// afterwards every byte written is on disk where the model says, and the
// server holds no more threads, descriptors or memory than before.
//
// VANTRY_LOAD_CLIENTS, VANTRY_LOAD_OPERATIONS (a client) and
// VANTRY_RANDOM_OPERATIONS set longer runs; VANTRY_LOAD_SEED repeats one.
#include <atomic>
#include <thread>
#include <vector>

#include "client_model.h"
#include "load_fixture.h"

namespace {
using namespace vantry::test;

TEST_F(LoadTest, ManyClientsAtOnceLoseNothingAndLeakNothing) {
    const unsigned clients = Setting("VANTRY_LOAD_CLIENTS", 32);
    const unsigned operations = Setting("VANTRY_LOAD_OPERATIONS", 60);
    const uint32_t seed = RunSeed();
    ExpectFreshClientServed();  // what a first client makes the library set up is in the baseline
    const ProcessHoldings baseline = ProcessHoldings::Settled();

    std::vector<std::map<std::string, std::string>> models(clients);
    std::atomic<unsigned> done{0};
    std::vector<std::thread> threads;
    for (unsigned c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            nfs_context* nfs = Mount();
            if (nfs == nullptr) return;
            const std::string folder = "/c" + std::to_string(c);
            EXPECT_EQ(nfs_mkdir(nfs, folder.c_str()), 0) << nfs_get_error(nfs);
            {
                ClientModel client(nfs, folder, seed + c, 6, 256 * 1024);
                std::string what;
                for (unsigned i = 0; i < operations && !::testing::Test::HasFailure(); ++i) {
                    client.Step(&what);
                    done.fetch_add(1);
                }
                models[c] = client.Files();
            }
            nfs_destroy_context(nfs);
        });
    for (std::thread& thread : threads) thread.join();
    std::printf("%u clients, %u operations\n", clients, done.load());
    ASSERT_FALSE(HasFailure());

    for (unsigned c = 0; c < clients; ++c) ExpectOnDisk(share() / ("c" + std::to_string(c)), models[c]);
    ExpectFreshClientServed("/c0");
    ExpectBackTo(baseline);
}

// In the style of fsx: after every step what the client reads back and what
// is on disk equal the model.
TEST_F(LoadTest, RandomOperationsMatchTheModelAfterEveryStep) {
    const unsigned operations = Setting("VANTRY_RANDOM_OPERATIONS", 2000);
    const uint32_t seed = RunSeed();
    nfs_context* nfs = Mount();
    ASSERT_NE(nfs, nullptr);
    ASSERT_EQ(nfs_mkdir(nfs, "/fsx"), 0) << nfs_get_error(nfs);
    {
        ClientModel client(nfs, "/fsx", seed, 4, 1024 * 1024);
        std::string what;
        for (unsigned i = 0; i < operations; ++i) {
            const std::string changed = client.Step(&what);
            SCOPED_TRACE("step " + std::to_string(i) + ": " + what);
            if (!changed.empty()) {
                client.ExpectReadBack(changed);
                EXPECT_TRUE(ReadFile(share() / "fsx" / changed) == client.Files().at(changed)) << "on disk";
            }
            ExpectOnDiskNames(share() / "fsx", client.Files());
            if (HasFailure()) break;
        }
        std::printf("%u operations:", operations);
        for (int op = 0; op < ClientModel::kOperationCount; ++op)
            std::printf(" %u", client.Count(ClientModel::Operation(op)));
        std::printf(" (create write read lookup truncate rename remove fsync)\n");
        ExpectOnDisk(share() / "fsx", client.Files());
    }
    nfs_destroy_context(nfs);
}

}  // namespace
