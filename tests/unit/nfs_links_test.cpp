// SYMLINK and READLINK: a link's target is the client's text, stored and read
// back as data and never followed on the server.
#include "support/wine.h"
#include "unit/nfs_fixture.h"

namespace {
using namespace vantry;
using namespace vantry::test;

// Adds READLINK and SYMLINK calls to the NFS fixture, each decoding its whole reply into plain
// fields. Links are made on disk with MakeSymlink or through the server with DoSymlink, then
// checked through server replies, and where SYMLINK made them also with std::filesystem. Both
// helpers go through the fixture's shared `reply` and `trace`, so a test that looks at these must
// do so before its next call.
class NfsLinksTest : public NfsFixture {
protected:
    void SetUp() override {
        VANTRY_SKIP_UNDER_WINE("symbolic links");
        NfsFixture::SetUp();
    }

    struct ReadLinkReply {
        uint32_t status = 0;
        std::optional<Attributes> link;
        std::string target;
    };
    // The link's attributes are decoded whatever the status, the target only after status 0,
    // because a refusal carries no target. The closing checks fail on a reply that is too short as
    // well as on one with bytes left over.
    ReadLinkReply DoReadLink(const Bytes& link) {
        ReadLinkReply result;
        result.status = CallStatus(kReadLink, WithHandle(link).bytes);
        result.link = ReadPostOpAttr(reply);
        if (result.status == 0) result.target = reply.String();
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.Remaining(), 0u);
        return result;
    }

    struct SymlinkReply {
        uint32_t status = 0;
        std::optional<Bytes> handle;
        std::optional<Attributes> link;
        // Starts at true, the value no test here expects, so a flag left undecoded would show.
        bool before = true;
        std::optional<Attributes> folder;
    };
    // Sends the folder handle, the name, the attributes and the target, in that order. A success
    // reply holds the new handle and the link's attributes before the folder's data; a refusal
    // holds the folder's data alone.
    SymlinkReply DoSymlink(const Bytes& folder, const std::string& name, const std::string& target) {
        XdrWriter w = WithHandle(folder);
        w.String(name);
        // Each word is the flag of one optional attribute (mode, uid, gid, size, atime, mtime).
        // Zero means no value follows, so six zero words are the whole structure.
        for (int field = 0; field < 6; ++field) w.U32(0);  // sattr3: nothing set
        w.String(target);
        SymlinkReply result;
        result.status = CallStatus(kSymlink, w.bytes);
        if (result.status == 0) {
            if (reply.U32() == 1) result.handle = reply.Opaque();
            result.link = ReadPostOpAttr(reply);
        }
        // Only the flag is read. Were it set, the folder's earlier size and times would follow
        // here, and the reads below would be out of step.
        result.before = reply.U32() != 0;
        result.folder = ReadPostOpAttr(reply);
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.Remaining(), 0u);
        return result;
    }
    // The whole reply body as text, to look for data that must not be in it.
    std::string ReplyText() const { return std::string(reply.bytes.begin(), reply.bytes.end()); }
};

// Written as escapes so that the source file's encoding plays no part. It is 16 bytes but 11
// characters, so a size counted in characters would fail the checks below.
const std::string kNonAscii = "caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.txt";

// READLINK gives what the link stores, byte for byte: an absolute target
// is not rewritten relative to where the share lies on the host (which
// would point elsewhere on the client and tell it how deep the share sits).
TEST_F(NfsLinksTest, ReadLinkGivesWhatTheLinkStoresByteForByte) {
    MakeFolder("sub");
    // Only "sub" is made in this test. Targets such as "missing" lead nowhere, so the answer must
    // come from the link and not from what it points at.
    const std::string cases[] = {
        "../data/f.txt",
        "a/b",
        "missing",
        kNonAscii,  // UTF-8 through and through, never narrowed
        (Local("data") / "f.txt").string(),
        Local("sub").string(),
        "/etc/hostname",
        "/",
        "x\\y",
        "C:\\Windows",  // only text on POSIX: no drive path is stored here
    };
    for (const std::string& stored : cases) {
        // Removes the link itself, never its target, which matters after the round whose target is
        // the "sub" folder. In the first round there is nothing to remove, and that is no error.
        fs::remove(Local("sub/link"));
        ASSERT_TRUE(MakeSymlink(stored, Local("sub/link"), false)) << stored;
        ReadLinkReply result = DoReadLink(HandleBelow("sub/link"));
        EXPECT_EQ(result.status, 0u) << stored << trace;
        EXPECT_EQ(result.target, stored);
        ASSERT_TRUE(result.link) << stored;
        EXPECT_EQ(result.link->type, 5u) << stored;
        // A link's size is the byte length of its text: 13 for "../data/f.txt".
        EXPECT_EQ(result.link->size, stored.size()) << stored << ": the link's own attributes";
        EXPECT_NE(trace.find("READLINK"), std::string::npos) << trace;
    }
}

// Reading an absolute target back is the client's business; the server
// itself still never goes through the link.
TEST_F(NfsLinksTest, TheServerNeverFollowsALinkOutOfTheShare) {
    // Lies beside the root local folder, not in it, so only a followed link could lead there.
    fs::create_directories(folder_ / "outside");
    std::ofstream(folder_ / "outside" / "secret.txt") << "secret";
    ASSERT_TRUE(MakeSymlink((folder_ / "outside").string(), Local("abs"), true));
    EXPECT_EQ(DoReadLink(HandleBelow("abs")).target, (folder_ / "outside").string());
    const Lookup link = DoLookup(rootHandle, "abs");
    ASSERT_EQ(link.status, 0u);
    ASSERT_TRUE(link.child);
    EXPECT_EQ(link.child->type, 5u);
    // The target does hold a secret.txt, so a server that went through the link would answer 0
    // here.
    EXPECT_EQ(DoLookup(link.handle, "secret.txt").status, 20u) << "NOTDIR: the link is not entered";
    EXPECT_EQ(DoReadDir(link.handle, 0).status, 20u) << "NOTDIR: a link is no folder";
}

// An object that is there but is no link gives 22 (INVAL) along with its attributes. A handle with
// no object behind it gives 70 (STALE) and no attributes.
TEST_F(NfsLinksTest, ReadLinkOfWhatIsNoLinkIsRefused) {
    MakeFile("f.txt", "data");
    MakeFolder("d");
    MakeFile("gone.txt");
    // Taken while the file still exists, so the handle was good once and goes stale by the
    // removal.
    Bytes gone = HandleBelow("gone.txt");
    fs::remove(Local("gone.txt"));
    struct Case { const char* what; Bytes handle; uint32_t status; std::optional<uint32_t> type; };
    const Case cases[] = {
        {"regular file", HandleBelow("f.txt"), 22, 1u},
        {"folder", HandleBelow("d"), 22, 2u},
        {"removed file", gone, 70, std::nullopt},
        {"handle never issued", HandleWithId(files().NextFileId() + 5), 70, std::nullopt},
    };
    for (const Case& c : cases) {
        ReadLinkReply result = DoReadLink(c.handle);
        EXPECT_EQ(result.status, c.status) << c.what;
        // Must end the test on a mismatch, since the type check below reads the attributes without
        // asking again.
        ASSERT_EQ(result.link.has_value(), c.type.has_value()) << c.what;
        if (c.type) {
            EXPECT_EQ(result.link->type, *c.type) << c.what;
        }
    }
}

TEST_F(NfsLinksTest, SymlinkStoresTheClientTextAndReturnsTheNewLink) {
    MakeFolder("d");
    // `onDisk` is compared with what the file system stores and `readBack` with what READLINK
    // answers, so a change made on the way in and undone on the way out would still show.
    struct Case { std::string name; std::string target; std::string onDisk; std::string readBack; };
    const Case cases[] = {
        {"ab", "a/b", "a/b", "a/b"},
        {"nowhere", "no/such/target", "no/such/target", "no/such/target"},  // made although nothing is there
        {"up", "../../outside", "../../outside", "../../outside"},
        {"back", "x\\y", "x\\y", "x\\y"},  // a backslash is a character of a name here
        {"\xC3\xBCml\xC3\xA4ut", kNonAscii, kNonAscii, kNonAscii},
        {"root", "/", "/", "/"},
        {"abs", "/etc/hostname", "/etc/hostname", "/etc/hostname"},
    };
    const Bytes folder = HandleBelow("d");
    for (const Case& c : cases) {
        SymlinkReply made = DoSymlink(folder, c.name, c.target);
        ASSERT_EQ(made.status, 0u) << c.name << trace;
        ASSERT_TRUE(made.handle) << c.name;
        ASSERT_EQ(made.handle->size(), 64u);
        ASSERT_TRUE(made.link) << c.name;
        EXPECT_EQ(made.link->type, 5u) << c.name;
        EXPECT_EQ(made.link->size, c.onDisk.size()) << c.name;
        EXPECT_EQ(made.link->fileid, FileIdOf(*made.handle)) << c.name;
        EXPECT_FALSE(made.before) << "no before-attributes";
        ASSERT_TRUE(made.folder) << c.name;
        EXPECT_EQ(made.folder->type, 2u);

        const fs::path onDisk = Local("d/" + c.name);
        // symlink_status looks at the link itself. A following status would report nothing found
        // for "nowhere", whose target does not exist.
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(onDisk))) << c.name;
        EXPECT_EQ(fs::read_symlink(onDisk).string(), c.onDisk) << c.name;
        EXPECT_EQ(*made.handle, HandleBelow("d/" + c.name)) << c.name << ": one handle for the link";
        EXPECT_EQ(DoLookup(folder, c.name).handle, *made.handle) << c.name;
        ReadLinkReply read = DoReadLink(*made.handle);
        EXPECT_EQ(read.status, 0u) << c.name;
        EXPECT_EQ(read.target, c.readBack) << c.name;
    }
}

TEST_F(NfsLinksTest, SymlinkOverAnExistingNameLeavesItAndAnswersExist) {
    MakeFile("f.txt", "keep");
    MakeFolder("d");
    // "old" is never made, so this link dangles. An existence check that followed links would take
    // the name "l" for free.
    ASSERT_TRUE(MakeSymlink("old", Local("l"), false));
    for (const char* name : {"f.txt", "d", "l"}) {
        const auto before = fs::symlink_status(Local(name)).type();
        SymlinkReply result = DoSymlink(rootHandle, name, "new");
        EXPECT_EQ(result.status, 17u) << name;
        EXPECT_FALSE(result.handle) << name;
        EXPECT_FALSE(result.before) << name;
        EXPECT_TRUE(result.folder) << name;
        EXPECT_NE(trace.find("An error occurs or file already exists."), std::string::npos) << trace;
        EXPECT_NE(trace.find("EXIST"), std::string::npos) << trace;
        EXPECT_EQ(fs::symlink_status(Local(name)).type(), before) << name;
    }
    // The type alone would not show a file emptied or a link replaced by another, so the content
    // and the old target are checked too.
    std::ifstream in(Local("f.txt"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    EXPECT_EQ(fs::read_symlink(Local("l")).string(), "old");
}

// Refusals are 22 (INVAL) for a bad name or target, 63 (NAMETOOLONG), 70 (STALE) and 20 (NOTDIR).
// The folder's attributes come with each refusal except where the handle has no object behind it.
TEST_F(NfsLinksTest, SymlinkRefusesBadNamesTargetsAndFolders) {
    MakeFile("f.txt");
    MakeFolder("gone");
    Bytes gone = HandleBelow("gone");
    fs::remove(Local("gone"));
    // Points at the folder that holds the share, so a link made through it would land there as
    // "l6".
    ASSERT_TRUE(MakeSymlink(folder_, Local("linked"), true));
    struct Case { const char* what; Bytes folder; std::string name; std::string target; uint32_t status; bool folderAttributes; };
    // The names and targets with a NUL give their length, 3, because a plain literal would end at
    // the NUL and pass as "a". The long name has 256 bytes, one more than the usual limit of 255.
    const Case cases[] = {
        {"empty name", rootHandle, "", "t", 22, true},
        {"name with /", rootHandle, "a/b", "t", 22, true},
        {"name with \\", rootHandle, "a\\b", "t", 22, true},
        {"name .", rootHandle, ".", "t", 22, true},
        {"name ..", rootHandle, "..", "t", 22, true},
        {"name with NUL", rootHandle, std::string("a\0b", 3), "t", 22, true},
        {"name too long", rootHandle, std::string(256, 'n'), "t", 63, true},
        {"empty target", rootHandle, "l1", "", 22, true},
        {"target with NUL", rootHandle, "l2", std::string("a\0b", 3), 22, true},
        {"folder handle never issued", HandleWithId(files().NextFileId() + 5), "l3", "t", 70, false},
        {"folder removed", gone, "l4", "t", 70, false},
        {"a file as folder", HandleBelow("f.txt"), "l5", "t", 20, true},
        {"a link as folder", HandleBelow("linked"), "l6", "t", 20, true},
    };
    for (const Case& c : cases) {
        SymlinkReply result = DoSymlink(c.folder, c.name, c.target);
        EXPECT_EQ(result.status, c.status) << c.what << trace;
        EXPECT_FALSE(result.before) << c.what;
        EXPECT_EQ(result.folder.has_value(), c.folderAttributes) << c.what;
    }
    // Looks in the share and also in the folder around it, where "l6" would appear if "linked" had
    // been followed.
    for (const char* name : {"l1", "l2", "l3", "l4", "l5", "l6"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(Local(name)))) << name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / name))) << name;
    }
    // The removed folder must not come back as a side effect of the refused call.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Local("gone"))));
}

TEST_F(NfsLinksTest, NothingIsReachedThroughALinkToOutsideTheShare) {
    fs::create_directories(folder_ / "outside");
    std::ofstream(folder_ / "outside" / "secret.txt") << "secret data";
    fs::create_directories(folder_ / "outside" / "sub");
    std::ofstream(folder_ / "secret.txt") << "secret data";
    // The server accepts targets outside the share, as they are only text to it. What follows
    // shows that storing them opens no way out.
    ASSERT_EQ(DoSymlink(rootHandle, "file", "../secret.txt").status, 0u) << trace;
    ASSERT_EQ(DoSymlink(rootHandle, "dir", "../outside").status, 0u) << trace;
    ASSERT_EQ(DoSymlink(rootHandle, "abs", (folder_ / "outside").string()).status, 0u) << trace;

    for (const char* name : {"file", "dir", "abs"}) {
        Lookup link = DoLookup(rootHandle, name);
        ASSERT_EQ(link.status, 0u) << name;
        ASSERT_TRUE(link.child);
        EXPECT_EQ(link.child->type, 5u) << name;
        EXPECT_EQ(link.child->size, fs::read_symlink(Local(name)).string().size()) << name << ": the link, not its target";
        EXPECT_EQ(DoLookup(link.handle, "secret.txt").status, 20u) << name;
        EXPECT_EQ(DoReadDir(link.handle, 0).status, 20u) << name;
        EXPECT_EQ(DoReadDir(link.handle, 0, true).status, 20u) << name;
        EXPECT_EQ(DoSymlink(link.handle, "inside", "x").status, 20u) << name;
        // READ and WRITE of the link's own handle never reach the target.
        EXPECT_NE(CallStatus(kRead, WithHandle(link.handle).U64(0).U32(4096).bytes), 0u) << name;
        // A refusing status does not prove that no data was sent along, so the reply's bytes are
        // searched too.
        EXPECT_EQ(ReplyText().find("secret"), std::string::npos) << name;
        // Offset 0, count 5, stable 2 (FILE_SYNC), then the five bytes of "wrote".
        EXPECT_NE(CallStatus(kWrite, WithHandle(link.handle).U64(0).U32(5).U32(2).String("wrote").bytes), 0u)
            << name;
    }
    // Nor does a handle naming a path through a link.
    EXPECT_NE(CallStatus(kRead, WithHandle(HandleBelow("dir/secret.txt")).U64(0).U32(4096).bytes), 0u);
    EXPECT_EQ(ReplyText().find("secret"), std::string::npos);
    // Had a WRITE gone through a link, the content would now begin with "wrote": "wrotet data" in
    // place of "secret data".
    for (const fs::path& secret : {folder_ / "secret.txt", folder_ / "outside" / "secret.txt"}) {
        std::ifstream in(secret);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret data") << secret;
    }
    // Where SYMLINK into "dir" or "abs" would have put its link, had it entered them.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder_ / "outside" / "inside")));
    // A handle naming a path through a link is stale for SYMLINK too.
    EXPECT_EQ(DoSymlink(HandleBelow("dir"), "x", "y").status, 20u);
    // The folder outside/sub does exist, so only the link on the way makes this 70. "dir" above is
    // itself an object of the share, hence 20.
    EXPECT_EQ(DoSymlink(HandleBelow("dir/sub"), "x", "y").status, 70u);

    std::vector<Entry> entries = ListAll(rootHandle, true);
    int links = 0;
    for (const Entry& entry : entries) {
        if (entry.name != "file" && entry.name != "dir" && entry.name != "abs") continue;
        ++links;
        ASSERT_TRUE(entry.attributes) << entry.name;
        EXPECT_EQ(entry.attributes->type, 5u) << entry.name;
    }
    // Without the count, a listing that left the links out would pass, as the loop would check
    // nothing.
    EXPECT_EQ(links, 3);
}

}  // namespace
