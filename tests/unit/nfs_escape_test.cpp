// No request reaches outside the shares: names are single components, dot
// entries stay inside, links below a top are never followed, oversized
// handles are refused and unsharing revokes handles.
#include "support/wine.h"
#include "unit/nfs_fixture.h"

namespace {
using namespace vantry;
using namespace vantry::test;

using NfsEscapeTest = NfsFixture;

// The refusal has to come from the form of the name itself: the status is 22 (INVAL) or 63
// (NAMETOOLONG), not the 2 (NOENT) of a name that was searched for and not found.
TEST_F(NfsEscapeTest, NamesThatAreNotOneComponentAreRefused) {
    MakeFolder("d");
    MakeFile("secret.txt");
    struct Case { std::string name; uint32_t status; };
    // The explicit length 12 keeps the NUL and the x behind it in the name; from the bare literal
    // the string would end at the NUL and be the ordinary name secret.txt. The last name is one
    // character over the limit of 255.
    const Case cases[] = {
        {"", 22}, {"d/../secret.txt", 22}, {"d\\..\\secret.txt", 22}, {"../share", 22}, {"..\\share", 22},
        {"/etc", 22}, {std::string("secret.txt\0x", 12), 22}, {std::string(256, 'n'), 63},
    };
    Bytes d = HandleBelow("d");
    for (const Case& c : cases) {
        Lookup lookup = DoLookup(d, c.name);
        EXPECT_EQ(lookup.status, c.status) << c.name;
        // A refusal still carries the folder's attributes. DoLookup also expects nothing after
        // them, so no handle can follow a refused name.
        EXPECT_TRUE(lookup.folder) << c.name;
    }
}

// Two levels are checked: the root, where .. has to give back the root's own handle, and d, where
// .. is a real step up. The names stored for the handles of both listings are then read back from
// the table.
TEST_F(NfsEscapeTest, DotDotNeverLeavesTheShareAndDotEntriesStoreNoPaths) {
    MakeFolder("d");
    Lookup up = DoLookup(rootHandle, "..");
    EXPECT_EQ(up.handle, rootHandle);
    std::vector<Entry> entries = ListAll(rootHandle, true);
    for (const Entry& entry : entries) {
        if (entry.name != "..") continue;
        ASSERT_TRUE(entry.handle);
        EXPECT_EQ(*entry.handle, rootHandle);
    }
    std::vector<Entry> below = ListAll(HandleBelow("d"), true);
    entries.insert(entries.end(), below.begin(), below.end());
    std::vector<nfs::StoredName> names;
    for (const Entry& entry : entries) {
        ASSERT_TRUE(entry.handle) << entry.name;
        ASSERT_TRUE(files().NamesOfHandle(entry.handle->data(), entry.handle->size(), &names));
        EXPECT_FALSE(names.empty()) << entry.name;
        for (const nfs::StoredName& name : names) {
            // A path such as T:\share\d\. ends in the two characters compared here; one ending in
            // \.. does not, and is caught by the search below. A path shorter than two characters
            // would make substr throw.
            EXPECT_NE(name.path.substr(name.path.size() - 2), "\\.") << name.path;
            EXPECT_EQ(name.path.find("\\.."), std::string::npos) << name.path;
        }
    }
}

TEST_F(NfsEscapeTest, ALinkToTheSystemRootIsALinkAndNothingBeneathItIsReached) {
    VANTRY_SKIP_UNDER_WINE("symbolic links");
    ASSERT_TRUE(MakeSymlink("/", Local("esc"), false));
    Lookup link = DoLookup(rootHandle, "esc");
    ASSERT_EQ(link.status, 0u);
    ASSERT_TRUE(link.child);
    EXPECT_EQ(link.child->type, 5u);
    std::optional<Attributes> attributes = GetAttr(link.handle);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->type, 5u) << "GETATTR reports the link itself";

    // Status 20 is NOTDIR: the link's handle is good, but it stands for a link and so cannot be
    // searched or listed as a folder.
    EXPECT_EQ(DoLookup(link.handle, "etc").status, 20u);
    EXPECT_EQ(DoReadDir(link.handle, 0).status, 20u);
    EXPECT_EQ(DoReadDir(link.handle, 0, true).status, 20u);

    // A handle naming a path through the link (as an older table might hold) is stale.
    Bytes through = HandleBelow("esc/etc");
    // IdentityAt falls back to opening the item with the links on the way followed, so this handle
    // can carry the identity of the real folder and must be refused all the same.
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(through).bytes), 70u);
    EXPECT_EQ(DoReadDir(through, 0).status, 70u);
    EXPECT_EQ(DoLookup(through, "passwd").status, 70u);
    EXPECT_EQ(CallStatus(kFsStat, WithHandle(through).bytes), 70u);
}

TEST_F(NfsEscapeTest, ALinkedFolderIsNotListedThroughReadDirPlus) {
    VANTRY_SKIP_UNDER_WINE("symbolic links");
    fs::create_directories(folder_ / "outside");
    std::ofstream(folder_ / "outside" / "secret.txt") << "s";
    ASSERT_TRUE(MakeSymlink(folder_ / "outside", Local("linked"), true));
    std::vector<Entry> entries = ListAll(rootHandle, true);
    // Without this flag the test would pass if the link were missing from the listing, because the
    // loop would then check nothing.
    bool seen = false;
    for (const Entry& entry : entries) {
        if (entry.name != "linked") continue;
        seen = true;
        ASSERT_TRUE(entry.attributes);
        EXPECT_EQ(entry.attributes->type, 5u);
        ASSERT_TRUE(entry.handle);
        // The handle handed out by READDIRPLUS is used as it came: it must stand for the link,
        // since one for the target would list the folder outside the share.
        EXPECT_EQ(DoReadDir(*entry.handle, 0).status, 20u);
        EXPECT_EQ(DoLookup(*entry.handle, "secret.txt").status, 20u);
    }
    EXPECT_TRUE(seen);
}

TEST_F(NfsEscapeTest, AHandleLongerThan64BytesIsABadHandle) {
    Bytes longer = rootHandle;
    // The root handle already fills the 64 bytes NFS version 3 allows, so one more byte makes it
    // 65.
    longer.push_back(0);
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(longer).bytes), 10001u);
    EXPECT_EQ(reply.Remaining(), 0u);
    EXPECT_EQ(DoLookup(longer, "x").status, 10001u);
    EXPECT_EQ(DoReadDir(longer, 0).status, 10001u);
    EXPECT_EQ(CallStatus(kFsInfo, WithHandle(longer).bytes), 10001u);
    EXPECT_EQ(CallStatus(kAccess, WithHandle(longer).U32(1).bytes), 10001u);
    // Call replaces the trace each time, so this looks at the line of the ACCESS call just above.
    EXPECT_NE(trace.find("BADHANDLE"), std::string::npos) << trace;
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(Bytes(rootHandle.begin(), rootHandle.begin() + 3)).bytes), 70u)
        << "too short to resolve";
}

TEST_F(NfsEscapeTest, HandlesInsideAnItemGoStaleWhenItStopsBeingShared) {
    // The item: a folder outside the root share, shared under its own top.
    fs::create_directories(folder_ / "item" / "sub");
    std::ofstream(folder_ / "item" / "sub" / "f.txt") << "data";
    ASSERT_EQ(ShareItem("item", "item"), 0);
    Bytes item = Mount("\\share\\item");
    ASSERT_EQ(item.size(), 64u);
    // The handles are taken while the item is shared and cover three depths: its top, a folder and
    // a file. Each is used again after the unsharing.
    Bytes sub = DoLookup(item, "sub").handle;
    Bytes file = DoLookup(sub, "f.txt").handle;
    ASSERT_TRUE(GetAttr(file)) << trace;
    EXPECT_EQ(DoLookup(item, "..").handle, item) << "the item's top is clamped too";

    ASSERT_EQ(UnshareItem("item"), 0);
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(file).bytes), 70u);
    // The seven zero words are the six discriminants of sattr3, which set nothing, and the guard,
    // which is off.
    EXPECT_EQ(CallStatus(kSetAttr, WithHandle(file).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).bytes), 70u);
    EXPECT_EQ(CallStatus(kAccess, WithHandle(file).U32(1).bytes), 70u);
    EXPECT_EQ(DoLookup(sub, "f.txt").status, 70u);
    EXPECT_EQ(DoReadDir(sub, 0).status, 70u);
    EXPECT_EQ(DoReadDir(item, 0, true).status, 70u);
    for (uint32_t procedure : {kFsStat, kFsInfo, kPathConf})
        EXPECT_EQ(CallStatus(procedure, WithHandle(item).bytes), 70u) << procedure;
}

TEST_F(NfsEscapeTest, AChildWithoutAHandleOfItsOwnIsAServerFault) {
    nfs::FileHandleTable small(2);  // ids 0 and 1 only
    nfs::NfsProcedures limited{nfs::NfsContext{small, wiring_->scope}, nfs::OwnerIds{}};
    MakeFile("a.txt");
    MakeFile("b.txt");
    // The root and a.txt use up the two ids, so b.txt exists on disk but can get no handle. With a
    // larger table the lookup would simply succeed.
    const std::optional<nfs::FileHandle> root = small.GetFileId(kTop, IdentityAt(kTop));
    ASSERT_TRUE(small.GetFileId(Windows("a.txt"), IdentityAt(Windows("a.txt"))));
    ASSERT_TRUE(root);
    Bytes arguments = LookupArgs(Bytes(root->bytes, root->bytes + 64), "b.txt");
    // The fixture's Call goes to the procedures wired to the full-sized table, so the request is
    // loaded by hand for the limited ones.
    std::memcpy(stream.InputBuffer(), arguments.data(), arguments.size());
    stream.SetInput(0, uint32_t(arguments.size()));
    stream.ResetOutput();
    ASSERT_EQ(limited.HandleCall(stream, stream, rpc::CallInfo{3, kLookup, ""}), rpc::kCallHandled);
    XdrReader out(Bytes(stream.OutputData(), stream.OutputData() + stream.OutputLength()));
    EXPECT_EQ(out.U32(), 10006u);
    EXPECT_TRUE(ReadPostOpAttr(out)) << "with the folder's attributes";
    EXPECT_EQ(out.Remaining(), 0u) << "and no handle";
}

}  // namespace
