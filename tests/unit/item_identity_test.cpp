// An item's identity as the platform reads it from what a walk opened: one
// for every name of a file, kept across a rename and while the file is open
// for writing, another for another file, and another guard for a new file
// that the file system gives a removed file's number.
#include <set>

#include "platform/file_io.h"
#include "unit/file_services_fixture.h"

namespace vantry::platform {
namespace {

using ItemIdentityTest = FileServicesTest;

ItemRef OpenTop() {
    ItemRef top;
    EXPECT_EQ(OpenBeneath(kTop, kTop, &top), WalkResult::kOk);
    return top;
}

ItemIdentity IdentityOf(const ItemRef& item) {
    ItemIdentity identity;
    EXPECT_TRUE(item.GetIdentity(&identity)) << item.WindowsPath() << " " << LastCrtError();
    return identity;
}

TEST_F(ItemIdentityTest, EveryNameOfAFileIsOneIdentityAndOtherItemsAreOthers) {
    MakeFile("a.txt", "a");
    MakeFile("d/b.txt", "b");
    fs::create_directories(Local("e"));
    ASSERT_TRUE(Open("a.txt").CreateHardLink(Open("d/a-link.txt"))) << LastCrtError();

    const ItemIdentity a = IdentityOf(Open("a.txt"));
    EXPECT_TRUE(a.Known());
    EXPECT_NE(a.fileLow, 0u);
    EXPECT_EQ(IdentityOf(Open("d/a-link.txt")), a) << "a hard link";
    EXPECT_EQ(Info("a.txt").identity, a) << "GetInfo reads the same";
    EXPECT_EQ(Info("d/a-link.txt").linkCount, 2u);

    std::set<std::pair<uint64_t, uint64_t>> distinct;
    for (const char* path : {"a.txt", "d/b.txt", "d", "e"}) {
        const ItemIdentity identity = IdentityOf(Open(path));
        EXPECT_EQ(identity.volume, a.volume) << path << ": one volume";
        distinct.insert({identity.fileLow, identity.fileHigh});
    }
    distinct.insert({IdentityOf(OpenTop()).fileLow, IdentityOf(OpenTop()).fileHigh});
    EXPECT_EQ(distinct.size(), 5u) << "the files, the folders and the top are each their own";

    // A listing reads each entry's identity as the walk does.
    ItemRef folder = Open("d");
    FolderListing listing;
    ASSERT_EQ(listing.Open(folder), ListingResult::kOk);
    FolderEntry entry;
    int seen = 0;
    while (listing.NextName(&entry.name)) {
        if (entry.name != "a-link.txt" && entry.name != "b.txt") continue;
        ASSERT_TRUE(listing.StatusOf(&entry)) << entry.name;
        EXPECT_EQ(entry.info.identity, IdentityOf(Open("d/" + entry.name))) << entry.name;
        ++seen;
    }
    EXPECT_EQ(seen, 2);
}

TEST_F(ItemIdentityTest, AnIdentityStaysThroughARenameAndAnOpenWriter) {
    MakeFile("f.txt", "data");
    const ItemIdentity before = IdentityOf(Open("f.txt"));
    ASSERT_TRUE(Open("f.txt").RenameTo(Open("g.txt"))) << LastCrtError();
    EXPECT_EQ(IdentityOf(Open("g.txt")), before);
    OpenedFile writer;
    ASSERT_TRUE(writer.OpenForWriting(Open("g.txt"), FileCreation::kOpenExisting)) << LastCrtError();
    EXPECT_EQ(IdentityOf(Open("g.txt")), before) << "while a stream writes to it";
    ASSERT_TRUE(writer.Close());
    ItemIdentity missing;
    EXPECT_FALSE(Open("f.txt").GetIdentity(&missing));
    EXPECT_EQ(LastCrtError(), kCrtNoEntry);
}

// A file made after another was removed may get its number; the guard
// (birth or creation time, where the file system keeps one) still tells
// the two apart, and where neither number nor guard differ nothing could.
TEST_F(ItemIdentityTest, ANewFileAtARemovedFilesNameIsAnotherIdentity) {
    int reused = 0, toldApart = 0;
    for (int i = 0; i < 20; ++i) {
        MakeFile("n.txt", "old");
        const ItemIdentity old = IdentityOf(Open("n.txt"));
        fs::remove(Local("n.txt"));
        MakeFile("n.txt", "new");
        const ItemIdentity now = IdentityOf(Open("n.txt"));
        fs::remove(Local("n.txt"));
        if (now.fileLow != old.fileLow || now.fileHigh != old.fileHigh || now.guard == 0) continue;
        ++reused;
        if (now.guard != old.guard) ++toldApart;
    }
    EXPECT_EQ(toldApart, reused) << "numbers reused " << reused;
    RecordProperty("reused_numbers", reused);
}

}  // namespace
}  // namespace vantry::platform
