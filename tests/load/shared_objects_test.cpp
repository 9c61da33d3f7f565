// Sixteen libnfs clients on the same files and folders at once, each also
// running its random-operation model in a folder of its own, while the host
// shares and unshares an item: writes to one file at different offsets,
// renames in one folder, listings of folders that change while they are
// read. Afterwards every byte each client was told is written is where it
// wrote it, every renamed file is at the name its client gave it last, and
// nothing the server held is left over. Run against the ThreadSanitizer
// build it shows that calls of different connections share no data unlocked.
//
// VANTRY_SHARED_CLIENTS, VANTRY_SHARED_ROUNDS and VANTRY_LOAD_OPERATIONS set
// longer runs; VANTRY_LOAD_SEED repeats one.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "client_model.h"
#include "load_fixture.h"

namespace {
using namespace vantry::test;

std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

constexpr size_t kSliceBytes = 128 * 1024;  // each client's part of the one shared file
constexpr size_t kChunkBytes = 32 * 1024;   // written in pieces, so writes of clients interleave
constexpr unsigned kFixedListed = 40;       // names in the listed folder that never change

// What client c writes into its slice in round r: a byte pattern of both.
std::string SlicePattern(unsigned client, unsigned round) {
    std::string data(kSliceBytes, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char((client * 131 + round * 17 + i * 7) & 0xFF);
    return data;
}

std::string RenamedName(unsigned client, bool second) {
    return "r" + std::to_string(client) + (second ? "_b" : "_a");
}

// The names of a folder as one listing gives them, each as often as listed.
std::multiset<std::string> ListNames(nfs_context* nfs, const std::string& folder) {
    std::multiset<std::string> names;
    nfsdir* listing = nullptr;
    EXPECT_EQ(nfs_opendir(nfs, folder.c_str(), &listing), 0) << folder << ": " << nfs_get_error(nfs);
    if (listing == nullptr) return names;
    while (nfsdirent* entry = nfs_readdir(nfs, listing)) {
        const std::string name = entry->name;
        if (name != "." && name != "..") names.insert(name);
    }
    nfs_closedir(nfs, listing);
    return names;
}

class SharedObjectsTest : public LoadTest {
protected:
    // One client's share of the work on the common objects, a round at a time.
    struct SharedClient {
        nfs_context* nfs;
        unsigned client;
        bool second = false;  // its file in /ren is at RenamedName(client, second)

        void WriteSlice(unsigned round, nfsfh* big) {
            const std::string data = SlicePattern(client, round);
            const uint64_t start = uint64_t(client) * kSliceBytes;
            for (size_t at = 0; at < data.size(); at += kChunkBytes)
                ASSERT_EQ(nfs_pwrite(nfs, big, start + at, kChunkBytes, data.data() + at), int(kChunkBytes))
                    << "slice " << client << ": " << nfs_get_error(nfs);
            if (round % 2 == 1) {
                ASSERT_EQ(nfs_fsync(nfs, big), 0) << nfs_get_error(nfs);
            }
            // Read back at once: what other clients write next to it never
            // reaches into this slice.
            std::string back(kSliceBytes, '\0');
            size_t got = 0;
            while (got < back.size()) {
                const int n = nfs_pread(nfs, big, start + got, back.size() - got, back.data() + got);
                ASSERT_GT(n, 0) << "slice " << client << ": " << nfs_get_error(nfs);
                got += size_t(n);
            }
            EXPECT_TRUE(back == data) << "slice " << client << " round " << round << " read back otherwise";
        }

        // Renames its own file in the one folder all clients rename in, and
        // lists that folder: its own file is listed once, under its name now.
        void RenameAndList() {
            const std::string from = "/ren/" + RenamedName(client, second);
            const std::string to = "/ren/" + RenamedName(client, !second);
            ASSERT_EQ(nfs_rename(nfs, from.c_str(), to.c_str()), 0) << from << ": " << nfs_get_error(nfs);
            second = !second;
            const std::multiset<std::string> names = ListNames(nfs, "/ren");
            EXPECT_EQ(names.count(RenamedName(client, second)), 1u) << "client " << client;
            EXPECT_EQ(names.count(RenamedName(client, !second)), 0u) << "client " << client;
        }

        // Makes and removes a name of its own in a folder others change and
        // list at the same time, a listing of several pages: nothing is
        // listed that no client made, and every name present through the
        // whole listing (the fixed ones, its own) is listed exactly once,
        // whatever the others made or removed between its pages.
        void ChurnAndList(unsigned round) {
            const std::string mine = "/list/l" + std::to_string(client) + "_" + std::to_string(round);
            nfsfh* made = nullptr;
            ASSERT_EQ(nfs_creat(nfs, mine.c_str(), 0644, &made), 0) << mine << ": " << nfs_get_error(nfs);
            nfs_close(nfs, made);
            const std::multiset<std::string> names = ListNames(nfs, "/list");
            for (const std::string& name : names)
                EXPECT_TRUE(name.rfind("keep", 0) == 0 || name.rfind("l", 0) == 0) << name;
            for (unsigned i = 0; i < kFixedListed; ++i)
                EXPECT_EQ(names.count("keep" + std::to_string(i)), 1u) << "keep" << i << ", client " << client;
            EXPECT_EQ(names.count(mine.substr(std::string("/list/").size())), 1u) << mine;
            ASSERT_EQ(nfs_unlink(nfs, mine.c_str()), 0) << mine << ": " << nfs_get_error(nfs);
        }
    };
};

TEST_F(SharedObjectsTest, SixteenClientsOnTheSameFilesAndFoldersLoseNothing) {
    const unsigned clients = Setting("VANTRY_SHARED_CLIENTS", 16);
    const unsigned rounds = Setting("VANTRY_SHARED_ROUNDS", 6);
    const unsigned operations = Setting("VANTRY_LOAD_OPERATIONS", 30);
    const uint32_t seed = RunSeed();

    fs::create_directories(share() / "ren");
    fs::create_directories(share() / "list");
    for (unsigned c = 0; c < clients; ++c) WriteFile(share() / "ren" / RenamedName(c, false), "client " + std::to_string(c));
    for (unsigned i = 0; i < kFixedListed; ++i) WriteFile(share() / "list" / ("keep" + std::to_string(i)), "kept");
    WriteFile(share() / "big", std::string(clients * kSliceBytes, '\0'));
    fs::create_directories(drive / "item");
    WriteFile(drive / "item" / "inside.txt", "shared and taken back");
    ExpectFreshClientServed();
    const ProcessHoldings baseline = ProcessHoldings::Settled();

    std::vector<std::map<std::string, std::string>> models(clients);
    std::vector<char> renamedSecond(clients, 0);
    // The host takes an item back while calls on it may be in progress.
    const unsigned cycles = RunClientsWhileHostActs(
        clients,
        [&](unsigned c, nfs_context* nfs) {
            nfsfh* big = nullptr;
            EXPECT_EQ(nfs_open(nfs, "/big", O_RDWR, &big), 0) << nfs_get_error(nfs);
            SharedClient shared{nfs, c};
            {
                ClientModel model(nfs, "/c" + std::to_string(c), seed + c, 4, 64 * 1024);
                std::string what;
                for (unsigned round = 0; round < rounds && big != nullptr && !::testing::Test::HasFailure();
                     ++round) {
                    shared.WriteSlice(round, big);
                    shared.RenameAndList();
                    shared.ChurnAndList(round);
                    // The item the host shares and unshares meanwhile may be there or not.
                    nfs_stat_64 status{};
                    (void)nfs_stat64(nfs, ("/item" + std::to_string(round % 3) + "/inside.txt").c_str(), &status);
                    for (unsigned i = 0; i < operations / rounds + 1; ++i) model.Step(&what);
                }
                models[c] = model.Files();
            }
            renamedSecond[c] = shared.second ? 1 : 0;
            if (big != nullptr) nfs_close(nfs, big);
        },
        [&](unsigned cycle) {
            const std::string name = "item" + std::to_string(cycle % 3);
            EXPECT_EQ(api.Share(Wide(name).c_str(), u"T:\\item", Wide("\\share\\" + name).c_str()), 0);
            EXPECT_EQ(api.Unshare(Wide("\\share\\" + name).c_str()), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    std::printf("%u clients, %u rounds, %u host cycles\n", clients, rounds, cycles);
    ASSERT_FALSE(HasFailure());

    const std::string big = ReadFile(share() / "big");
    ASSERT_EQ(big.size(), clients * kSliceBytes);
    for (unsigned c = 0; c < clients; ++c)
        EXPECT_TRUE(big.compare(c * kSliceBytes, kSliceBytes, SlicePattern(c, rounds - 1)) == 0)
            << "slice " << c << " holds another client's or an older round's bytes";
    std::map<std::string, std::string> renamed;
    for (unsigned c = 0; c < clients; ++c)
        renamed[RenamedName(c, renamedSecond[c] != 0)] = "client " + std::to_string(c);
    ExpectOnDisk(share() / "ren", renamed);
    std::map<std::string, std::string> listed;
    for (unsigned i = 0; i < kFixedListed; ++i) listed["keep" + std::to_string(i)] = "kept";
    ExpectOnDisk(share() / "list", listed);
    for (unsigned c = 0; c < clients; ++c) ExpectOnDisk(share() / ("c" + std::to_string(c)), models[c]);
    EXPECT_EQ(ReadFile(drive / "item" / "inside.txt"), "shared and taken back");
    // The settled folders listed through the server, pages and all.
    nfs_context* nfs = Mount();
    ASSERT_NE(nfs, nullptr);
    std::multiset<std::string> expectedList, expectedRen;
    for (const auto& [name, content] : listed) expectedList.insert(name);
    for (const auto& [name, content] : renamed) expectedRen.insert(name);
    EXPECT_EQ(ListNames(nfs, "/list"), expectedList);
    EXPECT_EQ(ListNames(nfs, "/ren"), expectedRen);
    nfs_destroy_context(nfs);
    ExpectFreshClientServed("/c0");
    ExpectBackTo(baseline);
}

}  // namespace
