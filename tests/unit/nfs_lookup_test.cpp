/*
 * Exercises LOOKUP, READDIR and READDIRPLUS through the fixture's calls, against real files made
 * in a temporary share. The tests make items on disk, ask for them by handle and name, and compare
 * the decoded replies with the disk or with each other. LOOKUP serves as the reference for
 * handles: what a READDIRPLUS entry carries must equal what LOOKUP of the same name answers.
 * Paging tests take one large listing as the reference and feed the last cookie of a page into the
 * next call. Statuses are written as plain NFSv3 numbers, such as 2 for a missing name, 20 for not
 * a directory and 70 for a stale handle.
 */
#include <algorithm>
#include <map>

#include "platform/file_walk_testing.h"
#include "unit/nfs_fixture.h"

namespace {
using namespace vantry;
using namespace vantry::test;

using NfsLookupTest = NfsFixture;

TEST_F(NfsLookupTest, LookupGivesAHandleOfTheFilesIdentityOnceAndTheSameHandleAfterwards) {
    MakeFile("new.txt", "abc");
    // The counter is read before the first LOOKUP and again after the second. A final value of
    // next + 1 shows that the two calls together used up one id, so the repeat found the entry the
    // first call had made.
    const uint32_t next = files().NextFileId();
    Lookup first = DoLookup(rootHandle, "new.txt");
    ASSERT_EQ(first.status, 0u);
    ASSERT_EQ(first.handle.size(), 64u);
    const platform::ItemIdentity identity = IdentityAt(Windows("new.txt"));
    EXPECT_EQ(first.handle[0], nfs::kHandleLayout);
    EXPECT_EQ(Field64(first.handle, nfs::kHandleVolumeOffset), identity.volume);
    EXPECT_EQ(Field64(first.handle, nfs::kHandleFileIdOffset), identity.fileLow);
    // The check field must depend on the item. Were it the same for the file and the root, it
    // could not tell a handle whose other fields had been changed.
    EXPECT_NE(Field64(first.handle, nfs::kHandleCheckOffset), Field64(rootHandle, nfs::kHandleCheckOffset));
    // A handle is 64 bytes on the wire, but only the first kIssuedHandleBytes carry data. The rest
    // must be zero, because clients compare handles byte by byte and stray bytes would make one
    // file look like two.
    EXPECT_TRUE(std::all_of(first.handle.begin() + nfs::kIssuedHandleBytes, first.handle.end(),
                            [](uint8_t b) { return b == 0; }));
    ASSERT_TRUE(first.child);
    EXPECT_EQ(first.child->fileid, FileIdOf(first.handle));
    EXPECT_EQ(first.child->size, 3u);
    ASSERT_TRUE(first.folder);
    EXPECT_EQ(first.folder->fileid, FileIdOf(rootHandle));
    // The spaces on both sides of the path make the match exact: a longer path that merely starts
    // with this one would not satisfy it.
    EXPECT_EQ(trace.find(" T:\\share\\new.txt ") != std::string::npos, true) << trace;

    Lookup second = DoLookup(rootHandle, "new.txt");
    EXPECT_EQ(second.handle, first.handle);
    EXPECT_EQ(files().NextFileId(), next + 1);
}

// Each handle a LOOKUP names (the folder, and the child or parent it
// answers with) is reached by one walk from the share top; the resolved
// item is handed on to the case check and the attributes.
TEST_F(NfsLookupTest, LookupWalksOncePerHandleItNames) {
    // MakeFile also makes the folder "sub". Working below the root matters for the ".." row, where
    // the parent is a different folder and so costs a walk of its own.
    MakeFile("sub/f.txt", "abc");
    const Bytes sub = DoLookup(rootHandle, "sub").handle;
    ASSERT_EQ(sub.size(), 64u);
    struct Case { const char* name; uint32_t status; uint64_t walks; };
    // The order of the rows counts. The first row meets a file that has no handle yet and the
    // second meets the same file once it is known; both must cost two walks, so knowing the handle
    // neither saves nor adds one.
    const Case cases[] = {
        {"f.txt", 0, 2},    // the folder, the child
        {"f.txt", 0, 2},    // the same again, its handle now known
        {".", 0, 1},        // the folder alone
        {"..", 0, 2},       // the folder, its parent
        {"F.TXT", 2, 2},    // the folder, the child found in another case
        {"none", 2, 2},
    };
    for (const Case& c : cases) {
        // The walk counter has already been moved by the setup and by earlier rows, so each row is
        // judged by the difference around its own call. Nothing else may be called between the two
        // readings.
        const uint64_t before = platform::WalkCountForTesting();
        Lookup looked = DoLookup(sub, c.name);
        EXPECT_EQ(looked.status, c.status) << c.name;
        EXPECT_EQ(platform::WalkCountForTesting() - before, c.walks) << c.name;
        if (c.status == 0) {
            EXPECT_TRUE(looked.child) << c.name;
        }
    }
}

TEST_F(NfsLookupTest, LookupMatchesLetterCaseExactly) {
    // The file on disk is "Report.txt". Asking for "report.txt" must fail even on a file system
    // that ignores letter case, so the server has to compare the spelling itself and cannot rely
    // on the open succeeding.
    MakeFile("Report.txt");
    Lookup other = DoLookup(rootHandle, "report.txt");
    EXPECT_EQ(other.status, 2u);
    EXPECT_TRUE(other.folder) << "the folder's attributes come with NOENT";
    EXPECT_EQ(DoLookup(rootHandle, "Report.txt").status, 0u);
    EXPECT_EQ(DoLookup(rootHandle, "missing").status, 2u);
}

TEST_F(NfsLookupTest, LookupUnderADeletedFolderIsStaleWithoutAttributes) {
    MakeFile("d/f.txt");
    Bytes folder = HandleBelow("d");
    // The name is looked up once while the folder is there. Without this step a handle that had
    // never worked would pass the stale check below just as well.
    ASSERT_EQ(DoLookup(folder, "f.txt").status, 0u);
    fs::remove_all(Local("d"));
    Lookup gone = DoLookup(folder, "f.txt");
    EXPECT_EQ(gone.status, 70u);
    // Unlike a missing name in a living folder, which comes with the folder's attributes, a folder
    // that is gone leaves nothing to describe.
    EXPECT_FALSE(gone.folder);
}

// Paths past 512 units are served (the bound is the system's, see
// nfs_long_paths_test.cpp); a long name that is not there is missing.
TEST_F(NfsLookupTest, AChildPathPast512UnitsIsFoundAndAMissingLongNameIsMissing) {
    // The names and their two separators make 200 + 1 + 200 + 1 + 100 = 502 bytes below the share.
    // The 255-byte name asked for at the end adds 256 more with its separator, 758 in all, while
    // each single name stays within 255.
    const std::string a(200, 'a'), b(200, 'b'), c(100, 'c');
    MakeFolder(a + "/" + b + "/" + c);
    Lookup first = DoLookup(rootHandle, a);
    ASSERT_EQ(first.status, 0u);
    Lookup second = DoLookup(first.handle, b);
    ASSERT_EQ(second.status, 0u);
    Lookup third = DoLookup(second.handle, c);
    EXPECT_EQ(third.status, 0u) << "T:\\share\\ + 502 bytes";
    ASSERT_TRUE(third.child);
    EXPECT_EQ(third.child->type, 2u);
    // The answer has to be 2, a missing name. A length error here would mean that a fixed path
    // bound was hit before the disk was asked.
    EXPECT_EQ(DoLookup(third.handle, std::string(255, 'z')).status, 2u);
}

TEST_F(NfsLookupTest, DotIsTheFolderAndDotDotItsParentClampedAtTheTop) {
    MakeFolder("a/b");
    Bytes a = DoLookup(rootHandle, "a").handle;
    Bytes b = DoLookup(a, "b").handle;
    Lookup self = DoLookup(b, ".");
    ASSERT_EQ(self.status, 0u);
    EXPECT_EQ(self.handle, b);
    ASSERT_TRUE(self.child);
    EXPECT_EQ(self.child->fileid, FileIdOf(b));

    Lookup up = DoLookup(b, "..");
    ASSERT_EQ(up.status, 0u);
    EXPECT_EQ(up.handle, a);
    // Going up from "a" and asking the root for "." must meet in the same handle, so the top has
    // one handle whichever way it is reached.
    EXPECT_EQ(DoLookup(a, "..").handle, DoLookup(rootHandle, ".").handle);

    // The clamp keeps a client inside the share: ".." at the top must not lead to the folder that
    // holds the share on the host.
    Lookup top = DoLookup(rootHandle, "..");
    ASSERT_EQ(top.status, 0u);
    EXPECT_EQ(top.handle, rootHandle) << "the top's parent is the top itself";
    ASSERT_TRUE(top.child);
    EXPECT_EQ(top.child->fileid, FileIdOf(rootHandle));
}

TEST_F(NfsLookupTest, ReadDirOfAnEmptyFolderGivesTheTwoDotEntries) {
    MakeFolder("empty");
    Bytes folder = HandleBelow("empty");
    Listing listing = DoReadDir(folder, 0);
    ASSERT_EQ(listing.status, 0u);
    ASSERT_TRUE(listing.folder);
    ASSERT_EQ(listing.entries.size(), 2u);
    // The ids are gathered by name, so the checks after the loop hold whichever of the two entries
    // comes first. The cookies are checked by position: 1, then 2.
    std::map<std::string, uint64_t> ids;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(listing.entries[i].cookie, i + 1);
        ids[listing.entries[i].name] = listing.entries[i].fileid;
    }
    EXPECT_EQ(ids["."], FileIdOf(folder));
    EXPECT_EQ(ids[".."], FileIdOf(rootHandle)) << "the parent, which is the top";
    EXPECT_TRUE(listing.eof);
}

TEST_F(NfsLookupTest, ReadDirPagesStayWithinTheCountsAndCookiesOrderTheListing) {
    MakeFolder("ten");
    for (int i = 0; i < 8; ++i) MakeFile("ten/f" + std::to_string(i));  // with "." and "..": 10
    // The cookie 0 asks for the listing from its start; a later page is asked for with the cookie
    // of the last entry received.
    Listing full = DoReadDir(HandleBelow("ten"), 0);
    EXPECT_EQ(full.entries.size(), 10u) << "a count of 4096 holds them all";
    EXPECT_TRUE(full.eof);
    // Resuming after the last entry is no error. It gives status 0, no entries and the end mark,
    // which is what a client sees when it asks once more than it needed to.
    Listing after = DoReadDir(HandleBelow("ten"), full.entries.back().cookie);
    EXPECT_EQ(after.status, 0u);
    EXPECT_TRUE(after.entries.empty());
    EXPECT_TRUE(after.eof);

    MakeFolder("many");
    for (int i = 0; i < 98; ++i) MakeFile("many/file" + std::to_string(i));  // 100 entries
    Bytes many = HandleBelow("many");
    // With 65536 bytes allowed, the 100 entries fit in one reply. This listing is the reference
    // that the paged listings below are compared with, so it must be complete before anything else
    // is checked.
    const Listing whole = DoReadDir(many, 0, false, 0, 65536);
    ASSERT_EQ(whole.entries.size(), 100u);
    ASSERT_TRUE(whole.eof);
    // "." and ".." carry 1 and 2; every other cookie is larger than the one
    // before it and stays a positive signed 64-bit offset.
    EXPECT_EQ(whole.entries[0].name, ".");
    EXPECT_EQ(whole.entries[0].cookie, 1u);
    EXPECT_EQ(whole.entries[1].name, "..");
    EXPECT_EQ(whole.entries[1].cookie, 2u);
    // The loop starts at 1 because each cookie is compared with the one before it. Strict growth
    // rules out duplicates, which would make a resumed listing repeat or skip entries.
    for (size_t i = 1; i < whole.entries.size(); ++i) {
        EXPECT_GT(whole.entries[i].cookie, whole.entries[i - 1].cookie) << i;
        EXPECT_LT(whole.entries[i].cookie, uint64_t(1) << 63) << i;
    }

    // Small counts give many pages; together they are exactly the whole
    // listing, entry for entry and cookie for cookie, and no page passes the
    // count it was asked with. READDIRPLUS's dircount bounds the entries
    // without their attributes, maxcount the whole reply.
    struct Counts { bool plus; uint32_t count, maxcount; };
    // The last two rows each let another READDIRPLUS limit bite: {4096, 1024} is stopped by the
    // size of the whole reply, {200, 65536} by the size of the names alone. READDIR has one limit,
    // so its maxcount is left at 0.
    for (const Counts& c : {Counts{false, 300, 0}, Counts{false, 1024, 0}, Counts{true, 4096, 1024},
                            Counts{true, 200, 65536}}) {
        std::vector<Entry> paged;
        size_t pages = 0;
        uint64_t cookie = 0;
        // Each page must hold an entry, so 100 entries need about 100 pages at most. The cap of
        // 200 ends the loop if the end mark never comes; the size check after it then fails
        // instead of the test hanging.
        for (bool eof = false; !eof && pages < 200; ++pages) {
            Listing page = DoReadDir(many, cookie, c.plus, 0, c.count, c.maxcount);
            ASSERT_EQ(page.status, 0u) << c.count;
            // This has to be a fatal check: the cookie for the next page is read from the last
            // entry, and back() of an empty vector is undefined.
            ASSERT_FALSE(page.entries.empty()) << "a page that is not the last holds an entry";
            EXPECT_LE(page.replyBytes, c.plus ? c.maxcount : c.count);
            if (c.plus) {
                uint32_t entryBytes = 0;
                // XDR pads a name to a multiple of four. "file10" has 6 bytes, padded to 8, so its
                // entry counts 24 + 8 = 32 bytes. With a dircount of 200, six such entries make
                // 192 and a seventh would make 224, over the limit.
                for (const Entry& e : page.entries) entryBytes += 24 + uint32_t((e.name.size() + 3) / 4 * 4);
                EXPECT_LE(entryBytes, c.count);
            }
            paged.insert(paged.end(), page.entries.begin(), page.entries.end());
            eof = page.eof;
            cookie = page.entries.back().cookie;
        }
        // More than one page proves that the limit really cut the listing; with a single page the
        // comparison below would say nothing about resuming.
        EXPECT_GT(pages, 1u) << c.count;
        ASSERT_EQ(paged.size(), whole.entries.size()) << c.count;
        for (size_t i = 0; i < paged.size(); ++i) {
            EXPECT_EQ(paged[i].name, whole.entries[i].name) << i;
            EXPECT_EQ(paged[i].cookie, whole.entries[i].cookie) << i;
            EXPECT_EQ(paged[i].fileid, whole.entries[i].fileid) << i;
        }
    }

    // A page may be asked for again, or from any earlier cookie: the same
    // entries come, whether a listing was kept open for the cookie or not.
    const Listing first = DoReadDir(many, 0, false, 0, 512);
    // The same cookie is sent twice in a row. The first call may use up whatever was kept for that
    // position, so the second shows that the listing can be found again without it.
    const Listing second = DoReadDir(many, first.entries.back().cookie, false, 0, 512);
    const Listing again = DoReadDir(many, first.entries.back().cookie, false, 0, 512);
    ASSERT_FALSE(second.entries.empty());
    ASSERT_EQ(again.entries.size(), second.entries.size());
    for (size_t i = 0; i < again.entries.size(); ++i) {
        EXPECT_EQ(again.entries[i].name, second.entries[i].name);
        EXPECT_EQ(again.entries[i].cookie, second.entries[i].cookie);
    }
    // A cookie names the last entry received, so resuming from entry 36 must begin at entry 37.
    // Position 36 lies in the middle of the reference listing and need not be where any page
    // ended.
    const Listing fromMiddle = DoReadDir(many, whole.entries[36].cookie, false, 0, 512);
    ASSERT_FALSE(fromMiddle.entries.empty());
    EXPECT_EQ(fromMiddle.entries[0].cookie, whole.entries[37].cookie);
    EXPECT_EQ(fromMiddle.entries[0].name, whole.entries[37].name);

    Listing beyond = DoReadDir(many, uint64_t(1) << 63);
    EXPECT_EQ(beyond.status, 0u);
    EXPECT_TRUE(beyond.entries.empty());
    EXPECT_TRUE(beyond.eof);
}

TEST_F(NfsLookupTest, ACountTooSmallForOneEntryIsTooSmallWithTheFolderAttributes) {
    MakeFolder("d");
    for (bool plus : {false, true}) {
        // READDIR: 100 bytes of status, attributes and verifier leave no
        // room for "."; READDIRPLUS: a dircount below one entry.
        Listing listing = DoReadDir(HandleBelow("d"), 0, plus, 0, plus ? 8 : 120, 65536);
        // An empty page with status 0 would send the client round in circles, asking again with
        // the same cookie. The error 10005 tells it to come back with a larger count.
        EXPECT_EQ(listing.status, 10005u) << plus;
        EXPECT_TRUE(listing.folder) << plus;
    }
}

TEST_F(NfsLookupTest, ReadDirEchoesAnyVerifier) {
    // The value fills all 64 bits, so a verifier cut to 32 bits or with its halves swapped would
    // show. The second call checks the READDIRPLUS reply, which is decoded separately.
    Listing listing = DoReadDir(rootHandle, 0, false, 0xDEADBEEFCAFEF00Dull);
    EXPECT_EQ(listing.verifier, 0xDEADBEEFCAFEF00Dull);
    Listing plus = DoReadDir(rootHandle, 0, true, 77);
    EXPECT_EQ(plus.verifier, 77u);
}

TEST_F(NfsLookupTest, AFileUsedAsADirectoryIsNotDir) {
    MakeFile("f.txt", "x");
    Bytes file = HandleBelow("f.txt");
    for (bool plus : {false, true}) {
        Listing listing = DoReadDir(file, 0, plus);
        EXPECT_EQ(listing.status, 20u) << plus;
        ASSERT_TRUE(listing.folder) << "with the file's attributes";
        EXPECT_EQ(listing.folder->type, 1u);
    }
    Lookup inside = DoLookup(file, "x");
    EXPECT_EQ(inside.status, 20u);
    EXPECT_TRUE(inside.folder);
    // ".." of a file must not be answered with the folder that holds it: the type of the handle is
    // checked before the dot names are given their meaning.
    EXPECT_EQ(DoLookup(file, "..").status, 20u);
}

TEST_F(NfsLookupTest, CookiesCountAllTheir64Bits) {
    MakeFolder("d");
    MakeFile("d/a");
    Bytes d = HandleBelow("d");  // ".", "..", "a"
    // Above every cookie handed out: nothing wraps round to the start.
    for (uint64_t cookie : {uint64_t(1) << 63, (uint64_t(1) << 63) + 1, ~uint64_t(0)}) {
        // The largest cookie is the telling one: adding 1 to it gives 0, so code that looked for
        // the next position by addition would start the listing over and the client would never
        // reach the end.
        Listing listing = DoReadDir(d, cookie);
        EXPECT_EQ(listing.status, 0u);
        EXPECT_TRUE(listing.entries.empty()) << cookie << ": no wrapped position";
        EXPECT_TRUE(listing.eof) << cookie;
    }
    const Listing whole = DoReadDir(d, 0);
    ASSERT_EQ(whole.entries.size(), 3u);
    // Cookie 2 belongs to "..", so one entry remains. Asking through READDIRPLUS and comparing
    // with the READDIR listing shows that both procedures use the same cookies.
    Listing last = DoReadDir(d, 2, true);
    ASSERT_EQ(last.entries.size(), 1u);
    EXPECT_EQ(last.entries[0].name, "a");
    EXPECT_EQ(last.entries[0].cookie, whole.entries[2].cookie);
    EXPECT_GT(last.entries[0].cookie, 2u);
    EXPECT_TRUE(last.eof);
}

TEST_F(NfsLookupTest, ReadDirOfARemovedFolderAndOfAnUnknownHandleIsStale) {
    MakeFolder("gone");
    const Bytes gone = HandleBelow("gone");
    fs::remove(Local("gone"));
    EXPECT_EQ(DoReadDir(gone, 0).status, 70u);
    // These bytes have the right length but were never issued. They get the same status as a
    // removed folder.
    EXPECT_EQ(DoReadDir(Bytes(64, 0x77), 0).status, 70u);
}

TEST_F(NfsLookupTest, ReadDirPlusGivesAttributesAndHandlesThatLookupAgreesWith) {
    MakeFolder("d/sub");
    MakeFile("d/f.txt", "12345");
    Bytes d = DoLookup(rootHandle, "d").handle;
    std::vector<Entry> entries = ListAll(d, true);
    // The four are ".", "..", "sub" and "f.txt".
    ASSERT_EQ(entries.size(), 4u);
    for (const Entry& entry : entries) {
        ASSERT_TRUE(entry.attributes) << entry.name;
        ASSERT_TRUE(entry.handle) << entry.name;
        EXPECT_EQ(entry.attributes->fileid, entry.fileid) << entry.name;
        EXPECT_EQ(FileIdOf(*entry.handle), entry.fileid) << entry.name;
        // Each entry is looked up from the same folder handle, the dot entries included, so the
        // listing and LOOKUP must agree on the clamped parent as well.
        Lookup lookup = DoLookup(d, entry.name);
        EXPECT_EQ(lookup.handle, *entry.handle) << entry.name;
        if (entry.name == "f.txt") { EXPECT_EQ(entry.attributes->size, 5u); }
        if (entry.name == "sub") { EXPECT_EQ(entry.attributes->type, 2u); }
        if (entry.name == ".") { EXPECT_EQ(*entry.handle, d); }
        if (entry.name == "..") { EXPECT_EQ(*entry.handle, rootHandle); }
    }
}

// Where shares meet, an entry may name an item elsewhere (a placeholder in
// the root) or the top of another share: its handle and attributes are still
// the ones LOOKUP gives, folder by folder.
TEST_F(NfsLookupTest, ReadDirPlusAgreesWithLookupWhereSharesMeet) {
    fs::create_directories(folder_ / "item" / "sub");
    std::ofstream(folder_ / "item" / "sub" / "deep.txt") << "deep";
    std::ofstream(folder_ / "doc.txt") << "doc";
    ASSERT_EQ(ShareItem("item", "item"), 0);
    ASSERT_EQ(ShareItem("doc.txt", "doc.txt"), 0);
    MakeFolder("item");  // the placeholders in the root
    MakeFile("doc.txt");
    MakeFile("plain.txt", "1234567");
    MakeFile("d/beside.txt", "b");
    ASSERT_EQ(ShareItem("inner", "item\\sub"), 0);  // item\sub becomes the top of a share of its own
    // "inner" in the root and "sub" inside "item" now lead to the same folder on disk by two ways,
    // and both are listed below.
    MakeFolder("inner");

    const Bytes d = DoLookup(rootHandle, "d").handle;
    const Bytes item = DoLookup(rootHandle, "item").handle;
    const Bytes sub = DoLookup(item, "sub").handle;
    // The expected counts include the two dot entries. The root has 7: ".", "..", "item",
    // "doc.txt", "plain.txt", "d" and "inner". The other folders hold one item each, hence 3.
    const struct {
        const char* label;
        Bytes folder;
        size_t entries;
    } folders[] = {{"the root", rootHandle, 7}, {"d", d, 3}, {"item", item, 3}, {"item/sub", sub, 3},
                   {"inner", DoLookup(rootHandle, "inner").handle, 3}};
    for (const auto& f : folders) {
        const std::vector<Entry> entries = ListAll(f.folder, true);
        EXPECT_EQ(entries.size(), f.entries) << f.label;
        for (const Entry& entry : entries) {
            if (entry.name == "..") continue;  // clamped: LOOKUP of ".." is tested on its own
            Lookup looked = DoLookup(f.folder, entry.name);
            ASSERT_EQ(looked.status, 0u) << f.label << " " << entry.name;
            // A fatal check, because the lines after it dereference all three optionals.
            ASSERT_TRUE(entry.handle && entry.attributes && looked.child) << f.label << " " << entry.name;
            EXPECT_EQ(*entry.handle, looked.handle) << f.label << " " << entry.name;
            EXPECT_EQ(entry.fileid, FileIdOf(looked.handle)) << f.label << " " << entry.name;
            EXPECT_EQ(entry.attributes->fileid, looked.child->fileid) << f.label << " " << entry.name;
            EXPECT_EQ(entry.attributes->size, looked.child->size) << f.label << " " << entry.name;
            EXPECT_EQ(entry.attributes->type, looked.child->type) << f.label << " " << entry.name;
        }
    }
    EXPECT_EQ(GetAttr(DoLookup(rootHandle, "doc.txt").handle)->size, 3u) << "the shared file, not its placeholder";
}

TEST_F(NfsLookupTest, ASharedFileLookedUpThroughItsPlaceholderIsTheItemNotThePlaceholder) {
    std::ofstream(folder_ / "real.txt") << "12345";
    // The share name "item.txt" and the file name "real.txt" differ on purpose, so the item can
    // only be found through its share and not by a file of the same name.
    ASSERT_EQ(ShareItem("item.txt", "real.txt"), 0);
    MakeFile("item.txt");  // the empty placeholder in the root
    Lookup item = DoLookup(rootHandle, "item.txt");
    ASSERT_EQ(item.status, 0u) << trace;
    ASSERT_TRUE(item.child);
    EXPECT_EQ(item.child->size, 5u) << "the attributes are the shared file's";
    EXPECT_EQ(item.child->fileid, FileIdOf(item.handle));
}

TEST_F(NfsLookupTest, EveryEntryOfAnItemReachedThroughItsPlaceholderGetsAHandle) {
    for (const char* path : {"a/x.txt", "a/y/z.txt", "b/x.txt", "b/y/z.txt", "c.txt"}) {
        fs::create_directories((folder_ / "item" / path).parent_path());
        std::ofstream(folder_ / "item" / path) << path;
    }
    ASSERT_EQ(ShareItem("item", "item"), 0);
    MakeFolder("item");  // the placeholder
    Lookup item = DoLookup(rootHandle, "item");
    ASSERT_EQ(item.status, 0u);
    size_t seen = 0;
    // A stack of folder handles walks the whole tree. Subfolders are entered with the handle from
    // the listing, so these handles are tested in use and not merely compared with LOOKUP's.
    std::vector<Bytes> folders{item.handle};
    while (!folders.empty()) {
        Bytes folder = folders.back();
        folders.pop_back();
        for (const Entry& entry : ListAll(folder, true)) {
            // Following "." or ".." would push folders already visited and the walk would never
            // end.
            if (entry.name == "." || entry.name == "..") continue;
            ++seen;
            ASSERT_TRUE(entry.handle) << entry.name << trace;
            ASSERT_TRUE(entry.attributes) << entry.name << trace;
            EXPECT_EQ(DoLookup(folder, entry.name).handle, *entry.handle) << entry.name;
            if (entry.attributes->type == 2) folders.push_back(*entry.handle);
        }
    }
    // Five files and four folders: "a", "a/y", "b", "b/y", the two files in each of "a" and "b"
    // with their subfolders, and "c.txt". The count catches entries that a listing silently leaves
    // out.
    EXPECT_EQ(seen, 9u);
}

}  // namespace
