// One object has one handle and one fileid however a client reaches it, and
// a handle names its object only within the load that issued it.
#include <algorithm>

#include "unit/nfs_fixture.h"

namespace {
using namespace vantry;
using namespace vantry::test;

using NfsHandlesTest = NfsFixture;

// The handle of the entry `name` in a READDIRPLUS listing, and its fileid.
struct Listed {
    Bytes handle;
    uint64_t fileid = 0;
};
Listed EntryNamed(const std::vector<NfsFixture::Entry>& entries, const std::string& name) {
    for (const NfsFixture::Entry& entry : entries)
        if (entry.name == name) return Listed{entry.handle.value_or(Bytes()), entry.fileid};
    ADD_FAILURE() << "no entry " << name;
    return {};
}

TEST_F(NfsHandlesTest, TheRootHasOneHandleThroughMountLookupAndDotDot) {
    MakeFolder("a/b");
    Bytes a = DoLookup(rootHandle, "a").handle;
    EXPECT_EQ(DoLookup(a, "..").handle, rootHandle);
    EXPECT_EQ(DoLookup(DoLookup(a, "b").handle, "..").handle, a);
    EXPECT_EQ(EntryNamed(ListAll(a, true), "..").handle, rootHandle);
    EXPECT_EQ(EntryNamed(ListAll(a), "..").fileid, FileIdOf(rootHandle)) << "READDIR's .. is the root";
    std::optional<Attributes> root = GetAttr(rootHandle);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->fileid, FileIdOf(rootHandle));
    EXPECT_EQ(Mount(kAlias), rootHandle) << "a second MNT gives the same handle";
}

TEST_F(NfsHandlesTest, ASharedFolderAndASharedFileHaveOneHandleHoweverReached) {
    fs::create_directories(folder_ / "item" / "sub");
    std::ofstream(folder_ / "doc.txt") << "doc";
    ASSERT_EQ(ShareItem("item", "item"), 0);
    ASSERT_EQ(ShareItem("doc.txt", "doc.txt"), 0);
    MakeFolder("item");  // the placeholders the host makes in the root
    MakeFile("doc.txt");

    const Bytes mounted = Mount("\\share\\item");
    ASSERT_EQ(mounted.size(), 64u);
    Lookup looked = DoLookup(rootHandle, "item");
    ASSERT_EQ(looked.status, 0u);
    EXPECT_EQ(looked.handle, mounted) << "MNT of its share path and LOOKUP from the root";
    ASSERT_TRUE(looked.child);
    EXPECT_EQ(looked.child->fileid, FileIdOf(mounted));
    Bytes sub = DoLookup(mounted, "sub").handle;
    EXPECT_EQ(DoLookup(sub, "..").handle, mounted) << "sub/..";
    EXPECT_EQ(EntryNamed(ListAll(sub, true), "..").handle, mounted);
    const std::vector<Entry> top = ListAll(rootHandle, true);
    EXPECT_EQ(EntryNamed(top, "item").handle, mounted) << "READDIRPLUS of the root";

    const Bytes file = Mount("\\share\\doc.txt");
    ASSERT_EQ(file.size(), 64u);
    EXPECT_EQ(DoLookup(rootHandle, "doc.txt").handle, file) << "a shared single file";
    EXPECT_EQ(EntryNamed(top, "doc.txt").handle, file);
    std::optional<Attributes> attributes = GetAttr(file);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->size, 3u) << "the shared file, not its placeholder";
}

// libnfs mounts the folder part of every URL: a folder at any depth below
// the alias or below a shared item's share path mounts as the handle LOOKUP
// gives it, never as the placeholder's (empty) content.
TEST_F(NfsHandlesTest, MntOfAFolderAtAnyDepthGivesTheHandleLookupGives) {
    fs::create_directories(folder_ / "item" / "sub" / "deeper");
    ASSERT_EQ(ShareItem("item", "item"), 0);
    MakeFolder("item");  // the placeholder
    MakeFolder("plain/inner");
    const Bytes item = DoLookup(rootHandle, "item").handle;
    const Bytes sub = DoLookup(item, "sub").handle;
    const Bytes deeper = DoLookup(sub, "deeper").handle;
    const Bytes plainInner = DoLookup(DoLookup(rootHandle, "plain").handle, "inner").handle;
    ASSERT_EQ(deeper.size(), 64u);
    ASSERT_EQ(plainInner.size(), 64u);

    struct Case {
        const char* request;
        const Bytes& expected;
    } cases[] = {
        {"/export/item/sub", sub},           {"/export/item/sub/", sub},
        {"/export/item/sub/deeper", deeper}, {"\\share\\item\\sub", sub},
        {"\\share\\item\\sub\\deeper", deeper}, {"/export/plain/inner", plainInner},
    };
    for (const Case& c : cases) EXPECT_EQ(Mount(c.request), c.expected) << c.request;
    EXPECT_TRUE(Mount("/export/item/missing").empty()) << "nothing there";
    EXPECT_TRUE(Mount("/export/item/sub/../..").empty()) << "no step out";

    // What lies in the placeholder is never served in the item's place.
    MakeFolder("item/stale");
    EXPECT_TRUE(Mount("/export/item/stale").empty());
    EXPECT_EQ(DoLookup(item, "stale").status, 2u);
}

TEST_F(NfsHandlesTest, HandlesOfAnEarlierLoadAndForgedHandlesAreStale) {
    MakeFile("one.txt", "1");
    MakeFile("two.txt", "22");
    const Bytes one = DoLookup(rootHandle, "one.txt").handle;
    const Bytes oldRoot = rootHandle;
    ASSERT_TRUE(GetAttr(one));

    // Another load (the unload removes the root local folder, the host
    // stages it again): the same tree, numbered in another order.
    wiring_.emplace();
    MakeFile("one.txt", "1");
    MakeFile("two.txt", "22");
    shares().SetBaseFolder("T:\\");
    ASSERT_TRUE(shares().AddRootExport("\\share\\", kAlias));
    shares().SetRootSharePath("\\share\\");
    rootHandle = Mount(kAlias);
    const Bytes two = DoLookup(rootHandle, "two.txt").handle;
    ASSERT_EQ(two.size(), 64u);
    // The same file made again is another object: with another inode number,
    // or, where the number comes back, another birth time; and the key of this load differs.
    EXPECT_NE(DoLookup(rootHandle, "one.txt").handle, one);
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(one).bytes), 70u);
    EXPECT_EQ(DoLookup(oldRoot, "one.txt").status, 70u);
    EXPECT_EQ(DoReadDir(oldRoot, 0).status, 70u);
    ASSERT_TRUE(GetAttr(two));
    EXPECT_EQ(GetAttr(two)->size, 2u);

    // Made up from a file's identity: without the check value of this load's key it gets nothing.
    Bytes guessed = two;
    for (size_t i = 0; i < 8; ++i) guessed[nfs::kHandleCheckOffset + i] ^= uint8_t(0x5a + i);
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(guessed).bytes), 70u);
    Bytes onlyIdentity = two;
    std::fill(onlyIdentity.begin() + nfs::kHandleCheckOffset, onlyIdentity.end(), uint8_t(0));
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(onlyIdentity).bytes), 70u);
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(two).bytes), 0u);
}

}  // namespace
