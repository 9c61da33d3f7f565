// Listings of folders that change between their pages: every name present
// through the whole listing is listed exactly once, in READDIR and
// READDIRPLUS, whatever was removed before each next page, by the host or
// by the listing client itself (as `rm -r` does page by page). And the dot
// entries every folder lists, the mount root and a drive's root included.
#include <map>

#include "support/changing_listing.h"
#include "unit/nfs_fixture.h"

namespace vantry::test {
namespace {

constexpr uint32_t kOk = 0;

using NfsChangingListingTest = NfsFixture;

TEST_F(NfsChangingListingTest, EveryNamePresentThroughoutIsListedOnceWhileNamesGoBetweenPages) {
    for (const ListingChangeCase& c : kListingChangeCases) {
        const std::string folder = ListingChangeFolder(c);
        MakeFolder(folder);
        const Bytes handle = HandleBelow(folder);
        // The procedures serve every connection alike: the other client's
        // REMOVE is one more call of theirs.
        const auto remove = [&](const std::string& name) { return CallStatus(kRemove, LookupArgs(handle, name)); };
        const ListingClient client{
            [&](uint64_t cookie) {
                return DoReadDir(handle, cookie, c.plus, 0, kChangingListingPage, c.plus ? 4 * kChangingListingPage : 0);
            },
            remove,
            remove,
        };
        ListWhileNamesGo(c, Local(folder), client);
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
