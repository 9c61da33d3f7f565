// Listings of folders that change between their pages: every name present
// through the whole listing is listed exactly once, in READDIR and
// READDIRPLUS, whatever was removed before each next page, by the host or
// by the listing client itself (as `rm -r` does page by page). And the dot
// entries every folder lists, the mount root and a drive's root included.
#include <map>

#include "unit/nfs_fixture.h"

namespace vantry::test {
namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kPage = 1024;  // READDIR's count, READDIRPLUS's dircount

class NfsChangingListingTest : public NfsFixture {
protected:
    // One page of `folder` after `cookie` at kPage bytes.
    Listing Page(const Bytes& folder, uint64_t cookie, bool plus) {
        return DoReadDir(folder, cookie, plus, 0, kPage, plus ? 4 * kPage : 0);
    }
    static std::string Numbered(const char* prefix, int i) {
        char name[32];
        std::snprintf(name, sizeof name, "%s%04d", prefix, i);
        return name;
    }
};

TEST_F(NfsChangingListingTest, EveryNamePresentThroughoutIsListedOnceWhileNamesGoBetweenPages) {
    enum class Change {
        kHostRemovesTwoListed,  // a program on the host removes two names already listed
        kClientRemovesItsPage,  // the client removes each page it read, through REMOVE
    };
    struct Case {
        bool plus;
        Change change;
        const char* what;
    };
    const Case cases[] = {
        {false, Change::kHostRemovesTwoListed, "READDIR, the host removes two names before each page"},
        {true, Change::kHostRemovesTwoListed, "READDIRPLUS, the host removes two names before each page"},
        {false, Change::kClientRemovesItsPage, "READDIR, the client removes each page it read"},
        {true, Change::kClientRemovesItsPage, "READDIRPLUS, the client removes each page it read"},
    };
    constexpr int kStaying = 600;
    constexpr int kGoing = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = c.plus ? "plus" : "plain";
        const std::string folder = name + (c.change == Change::kHostRemovesTwoListed ? "_host" : "_client");
        MakeFolder(folder);
        std::set<std::string> staying, going;
        for (int i = 0; i < kStaying; ++i) staying.insert(Numbered("stay", i));
        if (c.change == Change::kHostRemovesTwoListed)
            for (int i = 0; i < kGoing; ++i) going.insert(Numbered("go", i));
        for (const std::string& each : staying) MakeFile(folder + "/" + each);
        for (const std::string& each : going) MakeFile(folder + "/" + each);
        const Bytes handle = HandleBelow(folder);

        std::map<std::string, int> listed;
        std::vector<std::string> goneListed;  // listed, to be removed by the host
        uint64_t cookie = 0;
        int pages = 0;
        for (bool eof = false; !eof && pages < 1000; ++pages) {
            if (c.change == Change::kHostRemovesTwoListed) {
                for (int removed = 0; removed < 2 && !goneListed.empty(); ++removed) {
                    fs::remove(Local(folder + "/" + goneListed.back()));
                    going.erase(goneListed.back());
                    goneListed.pop_back();
                }
            }
            const Listing page = Page(handle, cookie, c.plus);
            ASSERT_EQ(page.status, kOk) << "page " << pages;
            ASSERT_FALSE(page.entries.empty() && !page.eof) << "page " << pages;
            for (const Entry& entry : page.entries) {
                ++listed[entry.name];
                if (going.count(entry.name) != 0) goneListed.push_back(entry.name);
                if (c.plus && entry.name != "." && entry.name != "..") {
                    EXPECT_TRUE(entry.attributes) << entry.name;
                    EXPECT_TRUE(entry.handle) << entry.name;
                }
            }
            if (c.change == Change::kClientRemovesItsPage)
                for (const Entry& entry : page.entries)
                    if (entry.name != "." && entry.name != "..")
                        ASSERT_EQ(CallStatus(kRemove, LookupArgs(handle, entry.name)), kOk) << entry.name << trace;
            eof = page.eof;
            if (!page.entries.empty()) cookie = page.entries.back().cookie;
        }
        EXPECT_GT(pages, 10) << "the listing took many pages";
        int missing = 0;
        for (const std::string& each : staying) {
            if (listed.count(each) == 0) ++missing;
            else EXPECT_EQ(listed[each], 1) << each << " listed more than once";
        }
        EXPECT_EQ(missing, 0) << "names present through the whole listing were passed over";
        EXPECT_EQ(listed["."], 1);
        EXPECT_EQ(listed[".."], 1);
        for (const auto& [each, times] : listed) EXPECT_EQ(times, 1) << each;
        if (c.change == Change::kClientRemovesItsPage)
            EXPECT_TRUE(fs::is_empty(Local(folder))) << "removing every page it read emptied the folder";
    }
}

TEST_F(NfsChangingListingTest, EveryFolderListsItselfAndItsParentFirst) {
    // A share of a drive's root: the system lists no dot entries there.
    ASSERT_EQ(ShareItem("drive", ""), 0);
    MakeFolder("sub");
    const Bytes sub = HandleBelow("sub");
    const Bytes drive = Mount("\\share\\drive");
    ASSERT_EQ(drive.size(), 64u);
    struct Case {
        const char* what;
        Bytes folder, parent;  // the handles "." and ".." name
    };
    const Case cases[] = {
        {"the mount root, its own parent", rootHandle, rootHandle},
        {"a folder below it", sub, rootHandle},
        {"a shared drive root, its own top", drive, drive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<Attributes> self = GetAttr(c.folder), parent = GetAttr(c.parent);
        ASSERT_TRUE(self && parent);
        for (bool plus : {false, true}) {
            SCOPED_TRACE(plus ? "READDIRPLUS" : "READDIR");
            const Listing listing = DoReadDir(c.folder, 0, plus);
            ASSERT_EQ(listing.status, kOk);
            ASSERT_GE(listing.entries.size(), 2u);
            const Entry& dot = listing.entries[0];
            const Entry& dotDot = listing.entries[1];
            EXPECT_EQ(dot.name, ".");
            EXPECT_EQ(dot.cookie, 1u);
            EXPECT_EQ(dot.fileid, self->fileid);
            EXPECT_EQ(dotDot.name, "..");
            EXPECT_EQ(dotDot.cookie, 2u);
            EXPECT_EQ(dotDot.fileid, parent->fileid);
            if (plus) {
                EXPECT_EQ(dot.handle, c.folder);
                EXPECT_EQ(dotDot.handle, c.parent);
            }
            int dots = 0;
            for (const Entry& entry : listing.entries) dots += entry.name == "." || entry.name == "..";
            EXPECT_EQ(dots, 2);
            // A listing from either dot goes on with what follows it.
            const Listing afterDot = DoReadDir(c.folder, 1, plus);
            ASSERT_EQ(afterDot.status, kOk);
            ASSERT_FALSE(afterDot.entries.empty());
            EXPECT_EQ(afterDot.entries[0].name, "..");
            const Listing afterDotDot = DoReadDir(c.folder, 2, plus);
            ASSERT_EQ(afterDotDot.entries.size(), listing.entries.size() - 2);
        }
    }
}

}  // namespace
}  // namespace vantry::test
