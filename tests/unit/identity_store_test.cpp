// The identity store: records added, found, refreshed and removed, alone and
// in batches; the bound with the least recently used going first; what a
// reopen keeps; the secret; files that are no valid store; the file modes.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <thread>

#include "unit/identity_store_fixture.h"
#include "support/log_tap.h"
#include "support/sqlite_fault_vfs.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace vantry::test {
namespace {

using store::Change;
using store::IdentityStore;

// Each identity is 24 bytes, three numbers of eight bytes with the lowest byte first. These two
// differ only in the file number, 100 against 101, and they contain zero bytes, so a store that
// cut them at the first zero would mix them up.
const std::string kA = IdentityStoreTest::IdentityOf(1, 100, 7);
const std::string kB = IdentityStoreTest::IdentityOf(1, 101, 7);
// Parents are identities of the same form; the tests use these two as the folders in which names
// lie.
const std::string kFolder1 = IdentityStoreTest::IdentityOf(1, 2, 1);
const std::string kFolder2 = IdentityStoreTest::IdentityOf(1, 3, 1);

// Identity, parent and name together make the key of a record, while the share key and the stamp
// are values on it. The steps build on one another: three records are added, one is updated in
// place, one is removed by its full key, and at last all records of one identity go at once.
TEST_F(IdentityStoreTest, RecordsAreAddedFoundRefreshedAndRemoved) {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Put(kA, kFolder1, "a.txt", "share-1"));
    // The two names of kA need different stamps, or the order in which Find returns them would not
    // be settled.
    Advance(1000);
    // A second name of the same file (a hard link) is a second record.
    ASSERT_TRUE(store->Put(kA, kFolder2, "link to a.txt", "share-1"));
    ASSERT_TRUE(store->Put(kB, kFolder1, "b.txt", "share-1"));
    EXPECT_EQ(store->RecordCount(), 3u);

    std::vector<store::Placement> places = store->Find(kA);
    ASSERT_EQ(places.size(), 2u);
    // The most recently used first.
    EXPECT_EQ(places[0].parent, kFolder2);
    EXPECT_EQ(places[0].name, "link to a.txt");
    EXPECT_EQ(places[0].lastUsed, *now_);
    EXPECT_EQ(places[1].parent, kFolder1);
    EXPECT_EQ(places[1].name, "a.txt");
    EXPECT_EQ(places[1].lastUsed, *now_ - 1000);

    // Seen again through another share: the record says so, no new one.
    ASSERT_TRUE(store->Put(kA, kFolder1, "a.txt", "share-2"));
    // Still three, because the Put above met an existing key and changed its share from share-1 to
    // share-2.
    EXPECT_EQ(store->RecordCount(), 3u);
    // The extra parentheses keep the preprocessor from taking the commas inside the braces as
    // separators of macro arguments.
    EXPECT_EQ((ContentsOf(*store, {kA})),
              (StoreContents{{{kA, kFolder1, "a.txt"}, "share-2"}, {{kA, kFolder2, "link to a.txt"}, "share-1"}}));

    ASSERT_TRUE(store->Remove(kA, kFolder2, "link to a.txt"));
    EXPECT_EQ((ContentsOf(*store, {kA, kB})),
              (StoreContents{{{kA, kFolder1, "a.txt"}, "share-2"}, {{kB, kFolder1, "b.txt"}, "share-1"}}));
    // Removing what is not there changes nothing and is no failure.
    ASSERT_TRUE(store->Remove(kA, kFolder2, "link to a.txt"));
    // Gives kA a second record again, so that RemoveIdentity has two to take away and only the one
    // of kB is left.
    ASSERT_TRUE(store->Put(kA, kFolder2, "again", "share-1"));
    ASSERT_TRUE(store->RemoveIdentity(kA));
    EXPECT_TRUE(store->Find(kA).empty());
    EXPECT_EQ(store->Find(kB).size(), 1u);
    EXPECT_EQ(store->RecordCount(), 1u);
}

// A repeated Put writes only when the stored stamp is old enough or the share key differs. With
// the first Put at time T, the one at T+1000 leaves the stamp at T, the one at T+61001 moves it,
// and one only 10 ms later is written at once because the share goes from s to t.
TEST_F(IdentityStoreTest, ARecordSeenAgainSoonIsNotWrittenAgainUnlessItsShareChanged) {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Put(kA, kFolder1, "a", "s"));
    const int64_t first = *now_;
    Advance(1000);
    ASSERT_TRUE(store->Put(kA, kFolder1, "a", "s"));
    EXPECT_EQ(store->Find(kA).at(0).lastUsed, first);
    // The age counts from the stamp stored, not from the last Put: the skipped one left it at T,
    // so 61001 ms have passed by now.
    Advance(60'001);
    ASSERT_TRUE(store->Put(kA, kFolder1, "a", "s"));
    EXPECT_EQ(store->Find(kA).at(0).lastUsed, *now_);
    Advance(10);
    ASSERT_TRUE(store->Put(kA, kFolder1, "a", "t"));
    EXPECT_EQ(store->Find(kA).at(0).shareKey, "t");
    EXPECT_EQ(store->Find(kA).at(0).lastUsed, *now_);
}

// The stamps decide which records the bound drops, so a record written after the clock went back
// must not look older than those before it. Here the clock falls by an hour, and the stamp of kB
// stays level with the newest one instead.
TEST_F(IdentityStoreTest, StampsNeverGoBackWhenTheClockDoes) {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Put(kA, kFolder1, "a", "s"));
    const int64_t first = *now_;
    Advance(-3'600'000);
    ASSERT_TRUE(store->Put(kB, kFolder1, "b", "s"));
    EXPECT_EQ(store->Find(kB).at(0).lastUsed, first);
}

// Apply is all or nothing. Ten thousand puts go in as one batch, then five batches with one bad
// change each must leave the store exactly as it was, and last a mixed batch removes and adds
// together.
TEST_F(IdentityStoreTest, ABatchIsKeptWholeAndOneOutOfBoundsChangeRefusesIt) {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    std::vector<std::string> identities, names;
    for (int i = 0; i < 10'000; ++i) {
        identities.push_back(IdentityOf(1, 1000 + uint64_t(i), 1));
        names.push_back("file-" + std::to_string(i));
    }
    std::vector<Change> listing;
    for (int i = 0; i < 10'000; ++i)
        listing.push_back({Change::Kind::kPut, identities[size_t(i)], kFolder1, names[size_t(i)], "share"});
    ASSERT_TRUE(store->Apply(listing));
    EXPECT_EQ(store->RecordCount(), 10'000u);
    EXPECT_EQ(store->Find(identities[9'999]).at(0).name, "file-9999");

    // One byte over the limit, the smallest length that must be refused.
    const std::string tooLong(store::kMaxIdentityBytes + 1, 'x');
    const std::string longName(store::kMaxNameBytes + 1, 'n');
    // The bad change stands second in each batch, after one that would succeed alone, so a store
    // that applied changes as it read them would leave a trace. In turn the fault is a long
    // identity, a long parent, a long name, an empty identity, and a long identity in a removal.
    const std::vector<std::vector<Change>> refused = {
        {{Change::Kind::kPut, kA, kFolder1, "a", "s"}, {Change::Kind::kPut, tooLong, kFolder1, "b", "s"}},
        {{Change::Kind::kPut, kA, kFolder1, "a", "s"}, {Change::Kind::kPut, kB, tooLong, "b", "s"}},
        {{Change::Kind::kPut, kA, kFolder1, "a", "s"}, {Change::Kind::kPut, kB, kFolder1, longName, "s"}},
        {{Change::Kind::kPut, kA, kFolder1, "a", "s"}, {Change::Kind::kRemoveIdentity, "", {}, {}, {}}},
        {{Change::Kind::kRemoveIdentity, identities[0], {}, {}, {}}, {Change::Kind::kRemove, tooLong, kFolder1, "a", {}}},
    };
    for (const std::vector<Change>& batch : refused) {
        EXPECT_FALSE(store->Apply(batch));
        // The put of kA came first in four of the batches, and the removal of identities[0] in the
        // fifth; neither may have taken effect.
        EXPECT_TRUE(store->Find(kA).empty());
        EXPECT_EQ(store->Find(identities[0]).size(), 1u);
        EXPECT_EQ(store->RecordCount(), 10'000u);
    }
    // A lookup with an identity out of bounds finds nothing and is no error to the caller.
    EXPECT_TRUE(store->Find(tooLong).empty());
    EXPECT_TRUE(store->Find("").empty());

    // Removals and additions together.
    std::vector<Change> mixed;
    // Takes away the records 0 to 4999. With the one put added after them the count is 10000 -
    // 5000 + 1 = 5001, and the checks below look at both sides of the edge, 4999 and 5000.
    for (int i = 0; i < 5'000; ++i) mixed.push_back({Change::Kind::kRemoveIdentity, identities[size_t(i)], {}, {}, {}});
    mixed.push_back({Change::Kind::kPut, kA, kFolder2, "new", "share"});
    ASSERT_TRUE(store->Apply(mixed));
    EXPECT_EQ(store->RecordCount(), 5'001u);
    EXPECT_TRUE(store->Find(identities[4'999]).empty());
    EXPECT_EQ(store->Find(identities[5'000]).size(), 1u);
}

TEST_F(IdentityStoreTest, ABatchCostsOneCommitNotOneAChange) {
    // Counted as the disk sees it: the writes a thousand changes need, alone
    // and in one batch.
    auto writesFor = [&](bool batched, const char* subfolder) {
        // Each run has a folder of its own, so the second does not start with the thousand records
        // of the first.
        store::StoreSettings settings = Settings();
        settings.folder = FolderText() + subfolder + platform::NativeSeparator();
        settings.vfs = kFaultVfsName;
        // With kNone the fault layer lets the changes through and only counts them. It is armed
        // before the open so that the store works through it from the start.
        FaultVfs::Instance().Arm(FaultMode::kNone, 0);
        auto store = IdentityStore::Open(settings);
        EXPECT_TRUE(store);
        // An ASSERT macro returns without a value and cannot stand in a lambda that returns a
        // count, hence this exit by hand. The cast gives both return statements the same type,
        // which the deduced return type needs.
        if (!store) return uint64_t(0);
        std::vector<std::string> identities;
        for (int i = 0; i < 1000; ++i) identities.push_back(IdentityOf(1, 5000 + uint64_t(i), 1));
        std::vector<Change> changes;
        for (const std::string& identity : identities) changes.push_back({Change::Kind::kPut, identity, kFolder1, "n", "s"});
        // Read after the open, so the writes that create the database are left out of the
        // difference.
        const uint64_t before = FaultVfs::Instance().Changes();
        if (batched) {
            EXPECT_TRUE(store->Apply(changes));
        } else {
            // Apply takes a view of changes, so a pointer and the count 1 make a batch of a single
            // one.
            for (const Change& change : changes) EXPECT_TRUE(store->Apply({&change, 1}));
        }
        EXPECT_EQ(store->RecordCount(), 1000u);
        return FaultVfs::Instance().Changes() - before;
    };
    const uint64_t single = writesFor(false, "single");
    const uint64_t batch = writesFor(true, "batch");
    EXPECT_GE(single, 1000u);
    // A ratio rather than a fixed count, since the number of writes a commit takes may vary: if
    // the single puts cost 1000 writes, the batch must stay below 50.
    EXPECT_LT(batch * 20, single) << "batched " << batch << ", one by one " << single;
}

// Traces the bound of five by stamps. The first five puts fall at T, T+100000 and so on to
// T+400000; r0 is used again at T+500000, and r5 at T+600000 makes six, so r1 with T+100000 goes.
TEST_F(IdentityStoreTest, TheBoundLetsTheLeastRecentlyUsedGo) {
    store::StoreSettings settings = Settings();
    settings.maxRecords = 5;
    auto store = IdentityStore::Open(settings);
    ASSERT_TRUE(store);
    std::vector<std::string> r;
    for (int i = 0; i < 9; ++i) r.push_back(IdentityOf(2, uint64_t(i), 0));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(store->Put(r[size_t(i)], kFolder1, "n", "s"));
        // The step is longer than the time within which a repeated Put is skipped, so the second
        // use of r0 does move its stamp.
        Advance(100'000);
    }
    // r0 is used again, so r1 is now the least recently used.
    ASSERT_TRUE(store->Put(r[0], kFolder1, "n", "s"));
    Advance(100'000);
    ASSERT_TRUE(store->Put(r[5], kFolder1, "n", "s"));
    EXPECT_EQ(store->RecordCount(), 5u);
    EXPECT_TRUE(store->Find(r[1]).empty());
    for (int i : {0, 2, 3, 4, 5}) EXPECT_EQ(store->Find(r[size_t(i)]).size(), 1u) << i;
    Advance(100'000);
    // A batch of three new ones lets the three oldest go: r2, r3, r4.
    std::vector<Change> batch;
    // The three new ones share one stamp, as the clock stands still within the batch.
    for (int i = 6; i < 9; ++i) batch.push_back({Change::Kind::kPut, r[size_t(i)], kFolder1, "n", "s"});
    ASSERT_TRUE(store->Apply(batch));
    EXPECT_EQ(store->RecordCount(), 5u);
    for (int i : {2, 3, 4}) EXPECT_TRUE(store->Find(r[size_t(i)]).empty()) << i;
    for (int i : {0, 5, 6, 7, 8}) EXPECT_EQ(store->Find(r[size_t(i)]).size(), 1u) << i;

    // A bound lowered between runs holds from the open on, with the most
    // recent kept.
    store.reset();
    settings.maxRecords = 2;
    store = IdentityStore::Open(settings);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->RecordCount(), 2u);
    EXPECT_EQ((ContentsOf(*store, r)).size(), 2u);
    // Of r6, r7 and r8, which have equal stamps, two remain. The test does not say which; it asks
    // only that the older r0 and r5 are gone.
    EXPECT_EQ(store->Find(r[0]).size() + store->Find(r[5]).size(), 0u);
}

TEST_F(IdentityStoreTest, AReopenKeepsEveryRecordAndTheSecret) {
    StoreContents written;
    std::vector<std::string> identities;
    store::InstallationSecret secret{};
    {
        // The inner block ends the life of this store, so the open after it reads what reached the
        // disk and not what one object held in memory.
        auto store = OpenStore();
        ASSERT_TRUE(store);
        secret = store->Secret();
        for (int i = 0; i < 3000; ++i) {
            identities.push_back(IdentityOf(3, uint64_t(i), 9));
            // The bytes after the number are UTF-8 letters outside ASCII, which must come back
            // unchanged. The t between them is no hex digit, so it ends the escape before it.
            const std::string name = "name " + std::to_string(i) + " \xc3\xa9t\xc3\xa9";
            ASSERT_TRUE(store->Put(identities.back(), kFolder1, name, "share-" + std::to_string(i % 3)));
            written[{identities.back(), kFolder1, name}] = "share-" + std::to_string(i % 3);
        }
    }
    auto store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Secret(), secret);
    EXPECT_EQ(store->RecordCount(), 3000u);
    EXPECT_EQ(ContentsOf(*store, identities), written);
    // Stamps go on from the newest kept, even when the clock is behind it.
    Advance(-1'000'000);
    // All records were stamped at one time S. The clock now stands at S-1000000, yet the new
    // record must get S, which shows that the newest stamp is taken from the disk at the open.
    ASSERT_TRUE(store->Put(kA, kFolder1, "after", "s"));
    EXPECT_EQ(store->Find(kA).at(0).lastUsed, *now_ + 1'000'000);
}

TEST_F(IdentityStoreTest, TheSecretIsRandomAndOneAFolder) {
    TempFolder other("vantry-store-other-");
    store::StoreSettings settings = Settings();
    // A folder named without the separator at its end is the same folder.
    settings.folder = other.Text();
    // Both stores are open at once, each in its own folder, so equal secrets could not come from
    // one replacing the other.
    auto first = OpenStore();
    auto second = IdentityStore::Open(settings);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->Secret(), second->Secret());
    EXPECT_NE(first->Secret(), store::InstallationSecret{});
    EXPECT_TRUE(std::filesystem::exists(other.Path() / store::kStoreFileName));
    // A copy, because the store it came from is closed before the folder is opened again.
    const store::InstallationSecret kept = first->Secret();
    first.reset();
    EXPECT_EQ(OpenStore()->Secret(), kept);
}

TEST_F(IdentityStoreTest, NamedValuesAreSetReadAndKeptBesideTheRecords) {
    // The length 9 is given because the text begins with a zero byte; without it the string would
    // be empty.
    const std::string binary("\x00\x01\xff value", 9);
    // Exactly at the limits, so both must be accepted; the refused cases below add one byte to
    // each.
    const std::string longest(store::kMaxValueBytes, 'v');
    const std::string longestKey(store::kMaxValueKeyBytes, 'k');
    store::InstallationSecret secret{};
    {
        auto store = OpenStore();
        ASSERT_TRUE(store);
        secret = store->Secret();
        // Value returns an optional, so a key never set differs from one set to an empty string.
        EXPECT_FALSE(store->Value("ports"));
        ASSERT_TRUE(store->SetValue("ports", "1 2"));
        ASSERT_TRUE(store->SetValue("ports", "3 4"));
        ASSERT_TRUE(store->SetValue("binary", binary));
        ASSERT_TRUE(store->SetValue("empty", ""));
        ASSERT_TRUE(store->SetValue(longestKey, longest));
        ASSERT_TRUE(store->Put(kA, kFolder1, "a", "s"));
        EXPECT_EQ(store->Value("ports"), "3 4");
        // Five successful SetValue calls and one Put count as one record: named values stay out of
        // the count and so out of the bound.
        EXPECT_EQ(store->RecordCount(), 1u);

        // Refused whole: the value before stays, and the store's own keys
        // are neither read nor written through this door.
        struct Refused {
            std::string key, value;
            std::optional<std::string> readAfter;
        };
        // A refused call must change nothing readable. The overlong value for ports leaves 3 4 in
        // place, while the other keys read as unset afterwards, among them secret, closed and
        // count, which the store does not open to callers.
        for (const Refused& r : {Refused{"", "x", {}}, Refused{longestKey + "k", "x", {}},
                                 Refused{"ports", longest + "v", "3 4"}, Refused{"secret", std::string(32, 's'), {}},
                                 Refused{"closed", "1", {}}, Refused{"count", "0", {}}}) {
            SCOPED_TRACE(r.key.substr(0, 10));
            EXPECT_FALSE(store->SetValue(r.key, r.value));
            EXPECT_EQ(store->Value(r.key), r.readAfter);
        }
    }
    LogTap tap;
    auto store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_TRUE(LogTap::Snapshot().empty()) << "reopened without being set aside";
    // Shows that the refused write to the key secret above did not reach the real one.
    EXPECT_EQ(store->Secret(), secret);
    EXPECT_EQ(store->RecordCount(), 1u);
    EXPECT_EQ(store->Value("ports"), "3 4");
    EXPECT_EQ(store->Value("binary"), binary);
    // An unset optional does not equal an empty string, so this also proves that the key is still
    // there.
    EXPECT_EQ(store->Value("empty"), "");
    EXPECT_EQ(store->Value(longestKey), longest);
    EXPECT_FALSE(store->Value("unset"));
}

TEST_F(IdentityStoreTest, ManyThreadsAddAndFindAtOnce) {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    constexpr int kThreads = 8, kEach = 300;
    std::vector<std::thread> threads;
    // The threads only count their failures here, and the test checks the sum once, after they
    // have ended.
    std::atomic<int> failures{0};
    // The lambda copies t, as the loop goes on changing it while the threads already run. Thread
    // and step number both go into the identity, so no two threads write the same record and the
    // total must be 8 * 300 = 2400.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string identity = IdentityOf(4, uint64_t(t), uint64_t(i));
                if (!store->Put(identity, kFolder1, "n" + std::to_string(i), "s")) ++failures;
                if (store->Find(identity).size() != 1) ++failures;
            }
        });
    // Joining comes before the count is read, and before the store the threads use can go away.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(store->RecordCount(), uint64_t(kThreads * kEach));
}

// The bytes of a file; empty when there is none.
std::string ContentOf(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Files that are no valid store, each made by a step on a folder.
struct NotAStore {
    const char* what;
    const char* reason;  // what the log line says
    // Gets the test as well as the path, so that a step can first fill a valid store and then
    // spoil it. The lambdas of the table capture nothing, which lets them convert to this plain
    // pointer.
    void (*make)(IdentityStoreTest& test, const std::filesystem::path& database);
};

// Works on the file through SQLite alone, past the store's own interface. A missing file is
// created by the open, which the case with a foreign table relies on. A failed ASSERT leaves only
// this function, not the test that called it.
void Sql(const std::filesystem::path& database, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.string().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Writes all records in one batch and closes the store on return, so callers may change the file
// directly afterwards.
void FillStore(IdentityStoreTest& test, int records) {
    auto store = store::IdentityStore::Open(test.Settings());
    ASSERT_TRUE(store);
    std::vector<Change> batch;
    std::vector<std::string> identities;
    for (int i = 0; i < records; ++i) identities.push_back(IdentityStoreTest::IdentityOf(5, uint64_t(i), 0));
    for (const std::string& identity : identities) batch.push_back({Change::Kind::kPut, identity, kFolder1, "name", "s"});
    ASSERT_TRUE(store->Apply(batch));
}

// Pages 8 to 16 overwritten in place: the b-trees there are no more. (The
// roots, and the newest pages an open reads, lie outside them.)
void Damage(const std::filesystem::path& database) {
    // Opening for both reading and writing keeps the content; for writing alone the file would be
    // emptied first.
    std::fstream file(database, std::ios::binary | std::ios::in | std::ios::out);
    // Pages count from 1 and are taken as 4096 bytes, so page 8 begins at 4096 * 7 = 28672. Nine
    // pages of filler then reach to byte 65536, the end of page 16.
    file.seekp(4096 * 7);
    file << std::string(4096 * 9, '\x01');
}

// Each reason is compared with the start of the log line, so the cases also check that the store
// tells the kinds of bad file apart.
const NotAStore kNotAStore[] = {
    {"garbage", "not a database",
     [](IdentityStoreTest&, const std::filesystem::path& database) {
         std::ofstream(database, std::ios::binary) << std::string(10000, '\x5a');
         // A log beside it would be read into the next store if it stayed.
         std::ofstream(database.string() + "-wal", std::ios::binary) << std::string(5000, '\x33');
     }},
    {"another program's database", "not a store of this library",
     [](IdentityStoreTest&, const std::filesystem::path& database) {
         Sql(database, "CREATE TABLE other(x); INSERT INTO other VALUES(1);");
     }},
    {"another layout version", "layout version 99",
     [](IdentityStoreTest& test, const std::filesystem::path& database) {
         FillStore(test, 10);
         // Changes only the version number, so the ten records are intact and the version alone
         // must be the cause.
         Sql(database, "PRAGMA user_version=99;");
     }},
    {"no secret", "no installation secret",
     [](IdentityStoreTest& test, const std::filesystem::path& database) {
         FillStore(test, 10);
         Sql(database, "DELETE FROM installation;");
     }},
    {"damaged pages after a run that did not end cleanly", "integrity check failed",
     [](IdentityStoreTest& test, const std::filesystem::path& database) {
         // Enough records for the file to reach well past the pages that are damaged below.
         FillStore(test, 5000);
         // Clears the mark of a clean end. The open then runs the full integrity check, which it
         // skips after a clean close, as the test of damage found in use shows.
         Sql(database, "UPDATE installation SET value=0 WHERE key='closed';");
         Damage(database);
     }},
};

// Each case goes through the same steps: make a bad file, open the store over it, check the one
// log line, find the old file under its new name, and reopen the new store.
TEST_F(IdentityStoreTest, AFileThatIsNoValidStoreIsSetAsideAndANewOneMade) {
    for (const NotAStore& bad : kNotAStore) {
        SCOPED_TRACE(bad.what);
        std::filesystem::remove_all(folder_.Path());
        std::filesystem::create_directories(folder_.Path());
        bad.make(*this, DatabasePath());
        // Read before the open, which moves these files away, to compare with what is set aside.
        const std::string before = ContentOf(DatabasePath());
        const std::string beforeLog = ContentOf(DatabasePath().string() + "-wal");

        // Set up only after the bad file is made, so that the count of one line below covers the
        // open and the Put alone.
        LogTap tap;
        auto store = OpenStore();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->RecordCount(), 0u);
        ASSERT_TRUE(store->Put(kA, kFolder1, "a", "s"));
        std::vector<std::string> lines = LogTap::Snapshot();
        ASSERT_EQ(lines.size(), 1u);
        // Searching backwards from position 0 can match only there, so this is a test for how the
        // line starts.
        EXPECT_EQ(lines[0].rfind("identity store set aside, " + std::string(bad.reason), 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(DatabasePath().filename().string()), std::string::npos) << lines[0];

        // The file set aside is kept as it was, under a name the line gives;
        // a log that was beside it is not read into the new store.
        auto endsWith = [](const std::string& text, const std::string& end) {
            return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
        };
        std::vector<std::filesystem::path> aside;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.Path())) {
            const std::string name = entry.path().filename().string();
            // Companion files moved along with the database may bear the same mark, so names
            // ending in -wal or -shm are left out and exactly one file must remain.
            if (name.find(".set-aside-") != std::string::npos && !endsWith(name, "-wal") && !endsWith(name, "-shm"))
                aside.push_back(entry.path());
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_NE(lines[0].find(aside[0].filename().string()), std::string::npos) << lines[0];
        EXPECT_EQ(ContentOf(aside[0]), before);
        // Applies only where the case left a log beside the database. The new store may have a log
        // of its own by now, so the contents are compared rather than asking that no such file
        // exists.
        if (!beforeLog.empty()) {
            EXPECT_NE(ContentOf(DatabasePath().string() + "-wal"), beforeLog);
        }

        // The new store is whole: it reopens without a word.
        store.reset();
        LogTap::Clear();
        store = OpenStore();
        ASSERT_TRUE(store);
        EXPECT_EQ(store->Find(kA).size(), 1u);
        EXPECT_TRUE(LogTap::Snapshot().empty());
    }
}

// The store was closed cleanly before the damage, so the first open accepts it and the reads meet
// the bad pages. That must be remembered past the close, for the second open has to run the
// integrity check although the run before it ended in order.
TEST_F(IdentityStoreTest, DamageFoundInUseSetsTheStoreAsideAtTheNextOpen) {
    FillStore(*this, 5000);
    Damage(DatabasePath());
    LogTap tap;
    {
        // Closed cleanly: the open reads no page it does not need.
        auto store = OpenStore();
        ASSERT_TRUE(store);
        EXPECT_TRUE(LogTap::Snapshot().empty());
        int unreadable = 0;
        for (int i = 0; i < 5000; ++i)
            if (store->Find(IdentityOf(5, uint64_t(i), 0)).empty()) ++unreadable;
        // How many records are lost depends on which pages hold them, so the test asks only for
        // more than none.
        EXPECT_GT(unreadable, 0);
        ASSERT_FALSE(LogTap::Snapshot().empty());
        // SQLite's code 11 is SQLITE_CORRUPT, a malformed database file.
        EXPECT_EQ(LogTap::Snapshot()[0].rfind("identity store read failed, code:11", 0), 0u) << LogTap::Snapshot()[0];
    }
    LogTap::Clear();
    auto store = OpenStore();
    ASSERT_TRUE(store);
    // The records that could still be read are not carried over; the new store starts empty.
    EXPECT_EQ(store->RecordCount(), 0u);
    ASSERT_EQ(LogTap::Snapshot().size(), 1u);
    EXPECT_EQ(LogTap::Snapshot()[0].rfind("identity store set aside, integrity check failed", 0), 0u)
        << LogTap::Snapshot()[0];
}

#ifndef _WIN32
mode_t ModeOf(const std::filesystem::path& path) {
    struct stat status{};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // The mask drops the bits for the file type and keeps the permissions with the set-id and
    // sticky bits. If stat fails, the zeroed structure gives 0, which matches none of the expected
    // modes.
    return status.st_mode & 07777;
}

TEST_F(IdentityStoreTest, OnlyTheUserReadsOrWritesTheStore) {
    // A file left readable by others before is made private at the open.
    std::filesystem::create_directories(folder_.Path());
    std::ofstream(DatabasePath()).close();
    ::chmod(DatabasePath().c_str(), 0644);
    store::StoreSettings settings = Settings();
    // Neither level exists yet, so the open has to create both, and each must be closed to others,
    // not just the last.
    settings.folder = folder_.Text() + "/made/here/";
    auto inMade = IdentityStore::Open(settings);
    ASSERT_TRUE(inMade);
    EXPECT_EQ(ModeOf(folder_.Path() / "made"), 0700u);
    EXPECT_EQ(ModeOf(folder_.Path() / "made" / "here"), 0700u);
    EXPECT_EQ(ModeOf(folder_.Path() / "made" / "here" / store::kStoreFileName), 0600u);

    // This open meets the file made above with mode 0644 and has to narrow it to 0600.
    auto store = OpenStore();
    ASSERT_TRUE(store);
    // The write comes before the modes are read, and the store stays open, because SQLite keeps
    // the -wal and -shm files only while the database is in use.
    ASSERT_TRUE(store->Put(kA, kFolder1, "a", "s"));
    for (const char* suffix : {"", "-wal", "-shm"})
        EXPECT_EQ(ModeOf(DatabasePath().string() + suffix), 0600u) << suffix;
}
#endif

}  // namespace
}  // namespace vantry::test
