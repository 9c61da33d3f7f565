// CREATE, MKDIR, MKNOD, REMOVE, RMDIR, RENAME and LINK through the wired
// procedure handler: what each does on disk, what it answers, and how the
// handles of the touched items behave afterwards.
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

#include "support/native_items.h"
#include "support/wine.h"
#include "unit/nfs_fixture.h"

namespace {
using namespace vantry;
using namespace vantry::test;

// NFSv3 status numbers as they stand in the reply. Values needed by a single test are declared in
// that test or written in place, such as 13 for access denied.
constexpr uint32_t kOk = 0, kNoEnt = 2, kExist = 17, kNotDir = 20, kIsDir = 21, kInval = 22, kNotEmpty = 66,
                   kStale = 70, kNotSupp = 10004;
// The mode word of CREATE. It also decides what follows it in the call: a verifier for kExclusive,
// settable attributes for the other two.
constexpr uint32_t kUnchecked = 0, kGuarded = 1, kExclusive = 2;

// The part of a folder's state the server noted before its change. Times are kept in whole
// seconds, so a test that compares them needs times at least a second apart.
struct PreAttr {
    uint64_t size = 0;
    uint32_t mtime = 0;
};

// Reads the flag word and, if it is not 0, 24 more bytes: the size, then seconds and nanoseconds
// of mtime and ctime. The unused words must still be read, since whatever follows in the reply is
// decoded from the position left here.
std::optional<PreAttr> ReadPreOpAttr(XdrReader& in) {
    if (in.U32() == 0) return std::nullopt;
    PreAttr before;
    before.size = in.U64();
    before.mtime = in.U32();
    in.U32();
    in.U32(), in.U32();  // ctime
    return before;
}

// The state of a folder around a change. Either half may be absent on its own: LINK leaves out the
// first, and a folder handle that does not resolve leaves out both.
struct Wcc {
    std::optional<PreAttr> before;
    std::optional<Attributes> after;
};

// The two halves are read in separate statements because their order on the wire is fixed, and
// each read moves the reader on.
Wcc ReadWcc(XdrReader& in) {
    Wcc wcc;
    wcc.before = ReadPreOpAttr(in);
    wcc.after = ReadPostOpAttr(in);
    return wcc;
}

// An sattr3 that sets nothing, or only the size.
XdrWriter& Sattr(XdrWriter& w, std::optional<uint64_t> size = std::nullopt) {
    // Each field is a flag word, followed by a value only where the flag is set. Without a size
    // that makes six zero words, 24 bytes; with one it is 32, as the size adds 8 bytes after its
    // flag.
    w.U32(0).U32(0).U32(0);  // mode, uid, gid
    if (size) w.U32(1).U64(*size);
    else w.U32(0);
    return w.U32(0).U32(0);  // atime, mtime
}

// Each helper sends one call, decodes the whole reply and checks that no bytes are left over, so a
// reply with a missing or extra field fails even where a test looks at the status alone. REMOVE,
// RMDIR, RENAME and LINK leave their folder data in the members at the end, where the next such
// call overwrites them.
class NfsNamespaceTest : public NfsFixture {
protected:
    // CREATE and MKDIR replies.
    struct Made {
        uint32_t status = 0;
        std::optional<Bytes> handle;
        std::optional<Attributes> attributes;
        Wcc folder;
    };
    // A failed call carries the folder's wcc_data and nothing before it, so the handle and
    // attributes are read on success only. Reading them after a failure would take the folder's
    // data for a handle.
    Made ReadMade(uint32_t status) {
        Made made;
        made.status = status;
        if (status == kOk) {
            // The handle is optional on the wire and has its own flag. A reply without one leaves
            // made.handle empty, which is why the tests check it before dereferencing.
            if (reply.U32() == 1) made.handle = reply.Opaque();
            made.attributes = ReadPostOpAttr(reply);
        }
        made.folder = ReadWcc(reply);
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.Remaining(), 0u) << trace;
        return made;
    }
    // The size is sent for UNCHECKED and GUARDED, the verifier for EXCLUSIVE; the argument that
    // does not belong to the mode is ignored. No size and a size of 0 are different requests: the
    // first leaves the length unset, the second asks for an empty file.
    Made Create(const Bytes& folder, const std::string& name, uint32_t mode,
                std::optional<uint64_t> size = std::nullopt, uint64_t verifier = 0) {
        XdrWriter w = WithHandle(folder);
        w.String(name).U32(mode);
        if (mode == kExclusive) w.U64(verifier);
        else Sattr(w, size);
        return ReadMade(CallStatus(kCreate, w.bytes));
    }
    Made MkDir(const Bytes& folder, const std::string& name) {
        XdrWriter w = WithHandle(folder);
        w.String(name);
        return ReadMade(CallStatus(kMkDir, Sattr(w).bytes));
    }
    // REMOVE or RMDIR: the status; the folder's wcc_data must follow.
    uint32_t Remove(uint32_t procedure, const Bytes& folder, const std::string& name) {
        // The arguments of both procedures have the same form as LOOKUP's, a folder handle and a
        // name, so the same builder serves.
        const uint32_t status = CallStatus(procedure, LookupArgs(folder, name));
        last = ReadWcc(reply);
        EXPECT_EQ(reply.Remaining(), 0u) << trace;
        return status;
    }
    // The reply holds two sets of folder data, the source folder's first, even when both names lie
    // in the same folder. They are read on failure too.
    uint32_t Rename(const Bytes& fromFolder, const std::string& from, const Bytes& toFolder, const std::string& to) {
        XdrWriter w = WithHandle(fromFolder);
        w.String(from).Opaque(toFolder.data(), uint32_t(toFolder.size())).String(to);
        const uint32_t status = CallStatus(kRename, w.bytes);
        last = ReadWcc(reply);
        lastTo = ReadWcc(reply);
        EXPECT_EQ(reply.Remaining(), 0u) << trace;
        return status;
    }
    // The reply gives the attributes of the linked file first and the folder's data after them,
    // whatever the status. The expectation on the absent first half is thus checked for every LINK
    // in these tests.
    uint32_t Link(const Bytes& file, const Bytes& folder, const std::string& name) {
        XdrWriter w = WithHandle(file);
        w.Opaque(folder.data(), uint32_t(folder.size())).String(name);
        const uint32_t status = CallStatus(kLink, w.bytes);
        linked = ReadPostOpAttr(reply);
        last = ReadWcc(reply);
        EXPECT_FALSE(last.before) << "the link directory's before part is absent";
        EXPECT_EQ(reply.Remaining(), 0u) << trace;
        return status;
    }
    // Follows the path from the root with one LOOKUP for each part: "old/inner/file.txt" takes
    // three. Only the last status is checked, but a failure further up shows there too, as the
    // next call then lacks a usable folder handle.
    Bytes Handle(const std::string& relative) {
        Bytes folder = rootHandle;
        std::string rest = relative;
        for (size_t slash; (slash = rest.find('/')) != std::string::npos; rest = rest.substr(slash + 1))
            folder = DoLookup(folder, rest.substr(0, slash)).handle;
        Lookup found = DoLookup(folder, rest);
        EXPECT_EQ(found.status, kOk) << relative;
        return found.handle;
    }
    // A file that cannot be opened reads as an empty string. Where the expected content is empty,
    // this alone does not prove that the file exists.
    std::string Content(const std::string& relative) const {
        std::ifstream in(Local(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Whether a handle still names something (GETATTR succeeds).
    bool Resolves(const Bytes& handle) {
        // Any failure counts as not resolving. Tests that need the exact reason ask GETATTR
        // themselves and compare with kStale.
        return CallStatus(kGetAttr, WithHandle(handle).bytes) == kOk;
    }

    // The folder data of the latest REMOVE, RMDIR, RENAME or LINK; lastTo is set by RENAME alone
    // and holds the target folder. GETATTR and LOOKUP calls in between leave them as they are.
    Wcc last, lastTo;
    std::optional<Attributes> linked;
};

TEST_F(NfsNamespaceTest, CreateOfAnExistingFileDependsOnItsMode) {
    struct Case {
        const char* what;
        uint32_t mode;
        // An optional, so that the table can hold both "no size given" and "size 0", which must
        // have different results.
        std::optional<uint64_t> size;
        uint32_t status;
        std::string content;
    };
    // The expected text for size 12 is built with an explicit length, because a plain string
    // literal would end at its first zero byte and the two added zeros would be lost from the
    // comparison.
    const Case cases[] = {
        {"UNCHECKED without a size keeps the data", kUnchecked, std::nullopt, kOk, "0123456789"},
        {"UNCHECKED with size 0 empties", kUnchecked, 0, kOk, ""},
        {"UNCHECKED with a smaller size cuts", kUnchecked, 3, kOk, "012"},
        {"UNCHECKED with a larger size grows with zeros", kUnchecked, 12, kOk, std::string("0123456789\0\0", 12)},
        {"GUARDED refuses", kGuarded, std::nullopt, kExist, "0123456789"},
        {"GUARDED with a size refuses and keeps the data", kGuarded, 0, kExist, "0123456789"},
        {"EXCLUSIVE with another verifier refuses", kExclusive, std::nullopt, kExist, "0123456789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The ten digits are written anew for each row, since the rows before it may have cut or
        // extended the file.
        MakeFile("ten.txt", "0123456789");
        const Bytes before = Handle("ten.txt");
        // 0x1234 takes effect in the EXCLUSIVE row alone. The file was not made by an exclusive
        // CREATE with that value, so it must not be mistaken for a repeated call.
        Made made = Create(rootHandle, "ten.txt", c.mode, c.size, 0x1234);
        EXPECT_EQ(made.status, c.status) << trace;
        EXPECT_EQ(Content("ten.txt"), c.content);
        if (c.status == kOk) {
            ASSERT_TRUE(made.handle);
            EXPECT_EQ(*made.handle, before) << "the handle the file already had";
            ASSERT_TRUE(made.attributes);
            EXPECT_EQ(made.attributes->size, c.content.size());
        }
        // Both halves of the folder data are expected for the refusals too: the folder was found,
        // and only the name in it was a problem.
        EXPECT_TRUE(made.folder.before && made.folder.after);
    }
}

TEST_F(NfsNamespaceTest, ExclusiveCreateKeepsItsVerifierSoOnlyARetransmissionSucceeds) {
    const uint64_t verifier = 0x0123456789abcdefULL;
    Made first = Create(rootHandle, "once.txt", kExclusive, std::nullopt, verifier);
    ASSERT_EQ(first.status, kOk) << trace;
    ASSERT_TRUE(first.handle);
    EXPECT_TRUE(fs::is_regular_file(Local("once.txt")));

    // A client that lost the first reply sends the same call again. The server can tell this from
    // a rival's CREATE only by the verifier, so it must have kept it with the file.
    Made again = Create(rootHandle, "once.txt", kExclusive, std::nullopt, verifier);
    EXPECT_EQ(again.status, kOk) << "a retransmission succeeds on the file it created";
    ASSERT_TRUE(again.handle);
    EXPECT_EQ(*again.handle, *first.handle);

    // A verifier that differs by 1 is another client's attempt and must fail. GUARDED carries no
    // verifier, so for it the file simply exists.
    EXPECT_EQ(Create(rootHandle, "once.txt", kExclusive, std::nullopt, verifier + 1).status, kExist);
    EXPECT_EQ(Create(rootHandle, "once.txt", kGuarded).status, kExist);
}

TEST_F(NfsNamespaceTest, NewObjectsGetNewIdsAndTheFolderShowsTheChange) {
    MakeFolder("sub");
    // The folder is dated 48 hours back. Times are compared in whole seconds, and a folder made
    // just before the call could show the same second before and after the change.
    const int64_t old = std::chrono::duration_cast<std::chrono::seconds>(
                            (std::chrono::system_clock::now() - std::chrono::hours(48)).time_since_epoch())
                            .count();
    // This must come after the folder is made and before the call, as anything created inside the
    // folder would bring its time up to date again.
    SetTimes(Local("sub"), old, old);
    const Bytes sub = Handle("sub");

    Made folder = MkDir(sub, "new");
    ASSERT_EQ(folder.status, kOk) << trace;
    EXPECT_TRUE(fs::is_directory(Local("sub/new")));
    ASSERT_TRUE(folder.handle && folder.attributes);
    // The number in the handle is compared with the identity read from the disk, so a handle made
    // from the parent or from a stale lookup would be noticed.
    EXPECT_EQ(Field64(*folder.handle, nfs::kHandleFileIdOffset), IdentityAt(Windows("sub/new")).fileLow)
        << "the handle of what was made";
    EXPECT_EQ(folder.attributes->type, 2u);
    EXPECT_EQ(folder.attributes->fileid, FileIdOf(*folder.handle));
    ASSERT_TRUE(folder.folder.before && folder.folder.after);
    EXPECT_LT(folder.folder.before->mtime, folder.folder.after->mtime) << "old time before, new time after";

    // For a file that does not exist yet, GUARDED makes it and the size applies at once: the new
    // file has 5 bytes though nothing was written.
    Made file = Create(sub, "new.txt", kGuarded, 5);
    ASSERT_EQ(file.status, kOk) << trace;
    ASSERT_TRUE(file.handle && file.attributes);
    EXPECT_EQ(Field64(*file.handle, nfs::kHandleFileIdOffset), IdentityAt(Windows("sub/new.txt")).fileLow);
    EXPECT_EQ(file.attributes->type, 1u);
    EXPECT_EQ(fs::file_size(Local("sub/new.txt")), 5u);
    EXPECT_EQ(DoLookup(sub, "new.txt").handle, *file.handle);
}

// A name that stands for a shared item elsewhere: the reply describes what
// the handle names, the shared file, not the empty file made at the name.
TEST_F(NfsNamespaceTest, ANewObjectAtASharedItemsNameIsDescribedAsTheSharedItem) {
    std::ofstream(folder_ / "doc.txt") << "doc";
    ASSERT_EQ(ShareItem("doc.txt", "doc.txt"), 0);
    Made made = Create(rootHandle, "doc.txt", kUnchecked);
    ASSERT_EQ(made.status, kOk) << trace;
    ASSERT_TRUE(made.handle && made.attributes);
    // Mounting the item by its own export path gives the reference handle, obtained without going
    // through the root folder. The size of 3 is the length of "doc" in the shared file.
    EXPECT_EQ(*made.handle, Mount("\\share\\doc.txt"));
    EXPECT_EQ(made.attributes->size, 3u);
    EXPECT_EQ(made.attributes->fileid, FileIdOf(*made.handle));
}

TEST_F(NfsNamespaceTest, MkDirOfAnExistingFolderIsExistWithItsTraceText) {
    MakeFolder("there");
    Made made = MkDir(rootHandle, "there");
    EXPECT_EQ(made.status, kExist);
    EXPECT_NE(trace.find("T:\\share\\there Directory already exists. EXIST"), std::string::npos) << trace;
    // A plain file takes the name just as a folder does: MKDIR answers kExist there as well, not
    // kNotDir.
    MakeFile("file");
    EXPECT_EQ(MkDir(rootHandle, "file").status, kExist);
}

TEST_F(NfsNamespaceTest, MkNodIsNotSupportedWithAnAbsentWccData) {
    EXPECT_EQ(CallStatus(kMkNod, WithHandle(rootHandle).String("dev").U32(3).bytes), kNotSupp);
    // The two zero words are the absent flags for the state before and after. Nothing may follow
    // them, so the reply is the status and these 8 bytes.
    EXPECT_EQ(reply.U32(), 0u);
    EXPECT_EQ(reply.U32(), 0u);
    EXPECT_EQ(reply.Remaining(), 0u);
}

TEST_F(NfsNamespaceTest, AFolderHandleThatDoesNotResolveIsStale) {
    MakeFolder("gone");
    const Bytes gone = Handle("gone");
    // Made while the folder is there: it cannot take the folder's file number.
    MakeFile("file.txt", "x");
    const Bytes file = Handle("file.txt");
    fs::remove(Local("gone"));
    const Bytes unknown = HandleWithId(4000000);
    // The two handles fail in different ways: one named a folder that has been removed, the other
    // is built from a number and never came from a LOOKUP. Clients must hear the same status for
    // both.
    for (const Bytes& folder : {gone, unknown}) {
        Made created = Create(folder, "a.txt", kUnchecked);
        EXPECT_EQ(created.status, kStale) << trace;
        // There is no folder to describe, so neither half of its data can be sent.
        EXPECT_FALSE(created.folder.before || created.folder.after);
        EXPECT_EQ(MkDir(folder, "a").status, kStale) << trace;
        EXPECT_EQ(Link(file, folder, "a.txt"), kStale) << trace;
        EXPECT_EQ(Remove(kRemove, folder, "file.txt"), kStale) << trace;
        EXPECT_EQ(Remove(kRmDir, folder, "file.txt"), kStale) << trace;
        EXPECT_EQ(Rename(folder, "file.txt", rootHandle, "b.txt"), kStale) << trace;
    }
    // The files are looked for in the root because a server that fell back to the share top for an
    // unknown folder would have made them there. "file.txt" would likewise have been removed from
    // the root.
    EXPECT_FALSE(fs::exists(Local("a.txt")));
    EXPECT_FALSE(fs::exists(Local("a")));
    EXPECT_TRUE(fs::exists(Local("file.txt")));
}

TEST_F(NfsNamespaceTest, DotNamesAreNeverCreatedOrRemoved) {
    MakeFolder("sub");
    MakeFile("sub/f", "x");
    const Bytes sub = Handle("sub");
    for (const std::string name : {".", ".."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Create(sub, name, kUnchecked).status, kInval);
        EXPECT_EQ(MkDir(sub, name).status, kInval);
        EXPECT_EQ(Remove(kRemove, sub, name), kInval);
        EXPECT_EQ(Remove(kRmDir, sub, name), kInval);
        // The dot name is tried in both positions, as the target here and as the source on the
        // next line. The other name is valid each time, so the refusal can come from the dot name
        // alone.
        EXPECT_EQ(Rename(sub, "f", sub, name), kInval);
        EXPECT_EQ(Rename(sub, name, rootHandle, "moved"), kInval);
        EXPECT_EQ(Link(Handle("sub/f"), sub, name), kInval);
    }
    // After both rounds the folder and its file are still there. Removing ".." from inside "sub"
    // would have aimed at the root itself.
    EXPECT_EQ(Content("sub/f"), "x");
    EXPECT_TRUE(fs::is_directory(Local("sub")));
}

TEST_F(NfsNamespaceTest, RemoveTakesFilesAndLinksButNoFolder) {
    MakeFile("ro.txt", "data");
    fs::permissions(Local("ro.txt"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The handle is taken while the file exists; after the removal it is the only way to ask
    // whether the server still believes in the file.
    const Bytes readOnly = Handle("ro.txt");
    EXPECT_EQ(Remove(kRemove, rootHandle, "ro.txt"), kOk) << trace;
    EXPECT_FALSE(fs::exists(Local("ro.txt"))) << "the read-only flag is cleared first";
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(readOnly).bytes), kStale);
    // Still the data of the REMOVE above, as the GETATTR in between does not touch it.
    ASSERT_TRUE(last.before && last.after);

    MakeFolder("folder");
    MakeFile("folder/inside", "x");
    EXPECT_EQ(Remove(kRemove, rootHandle, "folder"), kIsDir);
    EXPECT_EQ(Content("folder/inside"), "x");

    MakeFile("Case.txt");
    // On a file system that ignores letter case the delete itself would succeed, so the spelling
    // has to be compared before anything is removed.
    EXPECT_EQ(Remove(kRemove, rootHandle, "case.txt"), kNoEnt) << "the letter case must match";
    EXPECT_EQ(Remove(kRemove, rootHandle, "missing"), kNoEnt);
    EXPECT_TRUE(fs::exists(Local("Case.txt")));

    // A link is removed as the link; what it points to stays.
    VANTRY_SKIP_UNDER_WINE("symbolic links");
    // The links are made on the disk directly, one to a folder and one to a file. A link to a
    // folder must count as a link here; treated as the folder, it would be refused with kIsDir.
    ASSERT_TRUE(MakeSymlink(Local("folder"), Local("folder-link"), true));
    ASSERT_TRUE(MakeSymlink(Local("folder/inside"), Local("file-link"), false));
    EXPECT_EQ(Remove(kRemove, rootHandle, "folder-link"), kOk) << trace;
    EXPECT_EQ(Remove(kRemove, rootHandle, "file-link"), kOk) << trace;
    EXPECT_FALSE(fs::is_symlink(Local("folder-link")) || fs::is_symlink(Local("file-link")));
    EXPECT_EQ(Content("folder/inside"), "x");
}

TEST_F(NfsNamespaceTest, RmDirRemovesOnlyAnEmptyFolder) {
    MakeFile("full/a.txt", "a");
    MakeFile("full/sub/b.txt", "b");
    MakeFolder("full/sub/empty");
    MakeFolder("nested/empty");
    MakeFolder("empty");
    MakeFolder("readonly");
    fs::permissions(Local("readonly"), fs::perms::owner_read | fs::perms::owner_exec);
    // Everything listed must outlive the refused calls. The handles are taken beforehand, so the
    // test also shows that a refused RMDIR does not make the server forget handles below the
    // folder.
    const std::vector<std::string> kept = {"full", "full/a.txt", "full/sub", "full/sub/b.txt", "full/sub/empty",
                                           "nested", "nested/empty"};
    std::vector<Bytes> keptHandles;
    for (const std::string& path : kept) keptHandles.push_back(Handle(path));
    const Bytes empty = Handle("empty");

    struct Case {
        const char* name;
        uint32_t status;
    };
    const Case cases[] = {
        {"full", kNotEmpty},     // files and folders inside
        {"nested", kNotEmpty},   // only an empty folder inside
        {"empty", kOk},
        {"readonly", kOk},       // the folder's own read-only flag does not keep it
        {"full/a.txt", kNotDir},
        {"missing", kNoEnt},
    };
    for (const Case& c : cases) {
        const std::string path = c.name;
        const size_t slash = path.rfind('/');
        // For "full/a.txt" the slash is at 4, so the folder is "full" and the name "a.txt". For a
        // bare name rfind gives npos, and npos + 1 wraps to 0, so the substr on the next line
        // yields the whole name.
        const Bytes folder = slash == std::string::npos ? rootHandle : Handle(path.substr(0, slash));
        EXPECT_EQ(Remove(kRmDir, folder, path.substr(slash + 1)), c.status) << path << trace;
        // The folder data must be complete for each row, the failing ones included.
        EXPECT_TRUE(last.before && last.after) << path;
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_TRUE(fs::exists(Local(kept[i]))) << kept[i];
        EXPECT_TRUE(Resolves(keptHandles[i])) << kept[i];
    }
    EXPECT_EQ(Content("full/sub/b.txt"), "b");
    EXPECT_FALSE(fs::exists(Local("empty")));
    EXPECT_FALSE(fs::exists(Local("readonly")));
    // The handle was taken before the removal. It must turn stale, not merely lead to a missing
    // name.
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(empty).bytes), kStale);
}

// The classic rules of VANTRY_CLASSIC_NAMESPACE=1: CREATE UNCHECKED empties,
// RMDIR takes a whole tree.
class NfsClassicNamespaceTest : public NfsNamespaceTest {
protected:
    void SetUp() override {
        // The rule is switched before the base SetUp runs, so that whatever is set up there
        // already finds it. Set afterwards, it would come too late for anything that reads it only
        // once.
        namespaceRules.classic = true;
        NfsNamespaceTest::SetUp();
    }
};

TEST_F(NfsClassicNamespaceTest, CreateUncheckedEmptiesAnExistingFileThenAppliesTheSize) {
    // Size 3 separates these rules from the usual ones. Emptying first and then setting the size
    // gives three zero bytes, whereas cutting the old data, as the other test expects, would give
    // "012".
    const std::pair<std::optional<uint64_t>, std::string> cases[] = {
        {std::nullopt, ""}, {0, ""}, {3, std::string(3, '\0')}};
    for (const auto& [size, content] : cases) {
        MakeFile("ten.txt", "0123456789");
        const Bytes before = Handle("ten.txt");
        Made made = Create(rootHandle, "ten.txt", kUnchecked, size);
        ASSERT_EQ(made.status, kOk) << trace;
        EXPECT_EQ(Content("ten.txt"), content);
        ASSERT_TRUE(made.handle);
        // The file is emptied in place. Deleting and remaking it would give the same content but a
        // new identity, and clients holding the old handle would lose the file.
        EXPECT_EQ(*made.handle, before);
    }
    MakeFile("ten.txt", "0123456789");
    EXPECT_EQ(Create(rootHandle, "ten.txt", kGuarded).status, kExist);
    EXPECT_EQ(Content("ten.txt"), "0123456789") << "GUARDED stays as it is";
}

TEST_F(NfsClassicNamespaceTest, RmDirRemovesAWholeTreeAndItsHandlesGoStale) {
    MakeFile("outside/keep.txt", "keep");
    // Twice: a tree of files and folders, then one with a link to a folder
    // outside it, which Wine cannot make.
    for (const bool withLink : {false, true}) {
        SCOPED_TRACE(withLink ? "with a link" : "without links");
        // The pass with the link comes second, so the plain tree has been fully checked by the
        // time the test is skipped where links cannot be made.
        if (withLink) VANTRY_SKIP_UNDER_WINE("symbolic links");
        MakeFile("tree/a.txt", "a");
        MakeFile("tree/sub/b.txt", "b");
        MakeFile("tree/sub/deeper/c.txt", "c");
        // A read-only file deep in the tree must not stop the removal halfway, which would leave
        // part of the tree behind.
        fs::permissions(Local("tree/sub/b.txt"), fs::perms::owner_read);
        std::vector<std::string> paths = {"tree", "tree/a.txt", "tree/sub", "tree/sub/b.txt", "tree/sub/deeper",
                                          "tree/sub/deeper/c.txt"};
        if (withLink) {
            ASSERT_TRUE(MakeSymlink(Local("outside"), Local("tree/sub/link"), true));
            paths.push_back("tree/sub/link");
        }
        std::vector<Bytes> handles;
        for (const std::string& path : paths) handles.push_back(Handle(path));
        // All handles are shown to work first; otherwise the stale answers below could come from
        // handles that never resolved.
        for (const Bytes& handle : handles) ASSERT_TRUE(Resolves(handle));

        EXPECT_EQ(Remove(kRmDir, rootHandle, "tree"), kOk) << trace;
        EXPECT_FALSE(fs::exists(Local("tree")));
        // The link points to "outside". A removal that followed it would delete "keep.txt" and
        // still report success, so the content is checked rather than the status alone.
        EXPECT_EQ(Content("outside/keep.txt"), "keep") << "a link inside is never entered";
        for (const Bytes& handle : handles) EXPECT_EQ(CallStatus(kGetAttr, WithHandle(handle).bytes), kStale);
        EXPECT_EQ(DoLookup(rootHandle, "tree").status, kNoEnt);
        if (!withLink) {
            MakeFile("plain.txt");
            EXPECT_EQ(Remove(kRmDir, rootHandle, "plain.txt"), kNotDir);
            EXPECT_EQ(Remove(kRmDir, rootHandle, "missing"), kNoEnt);
        }
    }
}

#ifndef _WIN32  // POSIX permission bits
TEST_F(NfsClassicNamespaceTest, RmDirOfAFolderThatCannotBeListedFailsAndKeepsIt) {
    // The permission bits do not bind root, so under that account the folder could be listed and
    // the case would not arise.
    if (geteuid() == 0) GTEST_SKIP() << "root lists any folder";
    MakeFile("locked/sub/f.txt", "f");
    fs::permissions(Local("locked/sub"), fs::perms::none);
    // Only failure is required here, not a particular status. What matters is that a tree that
    // cannot be read in full is not removed or reported as removed.
    EXPECT_NE(Remove(kRmDir, rootHandle, "locked"), kOk) << trace;
    // The rights are given back so that the file can be read by the next check, and so that the
    // folder can be entered again afterwards.
    fs::permissions(Local("locked/sub"), fs::perms::owner_all);
    EXPECT_EQ(Content("locked/sub/f.txt"), "f");
}
#endif

TEST_F(NfsNamespaceTest, ASharedItemMetInTheRootIsNeverRemovedOrRenamed) {
    fs::create_directories(folder_ / "item");
    std::ofstream(folder_ / "item" / "kept.txt") << "kept";
    ASSERT_EQ(ShareItem("item", "item"), 0);
    MakeFolder("item");  // the placeholder
    MakeFolder("empty");
    const Bytes item = Handle("item");
    EXPECT_EQ(Remove(kRmDir, rootHandle, "item"), 13u) << trace;
    EXPECT_EQ(Remove(kRemove, rootHandle, "item"), 13u) << trace;
    // The target is an empty folder, which a rename of an ordinary folder could replace. It must
    // still exist afterwards, so the refusal has to come before the target is cleared away.
    EXPECT_EQ(Rename(rootHandle, "item", rootHandle, "empty"), 13u) << trace;
    EXPECT_TRUE(fs::is_directory(Local("empty"))) << "no target is removed for a rename that cannot be made";
    // The other direction: an ordinary folder moved onto the name of the shared item. The
    // placeholder is an empty folder too and would be a valid target if it were judged by what
    // lies on the disk.
    EXPECT_EQ(Rename(rootHandle, "empty", rootHandle, "item"), 13u) << trace;
    EXPECT_TRUE(fs::is_directory(Local("item")));
    EXPECT_TRUE(fs::exists(folder_ / "item" / "kept.txt"));
    EXPECT_TRUE(Resolves(item));
}

TEST_F(NfsNamespaceTest, RenameOverAFileReplacesItAndTheMovedFileKeepsItsId) {
    MakeFile("from.txt", "new");
    MakeFile("to.txt", "old");
    // Both handles are taken before the rename. Afterwards the name "to.txt" must lead to the
    // first one, while the second belongs to the file that was replaced.
    const Bytes from = Handle("from.txt");
    const Bytes to = Handle("to.txt");
    EXPECT_EQ(Rename(rootHandle, "from.txt", rootHandle, "to.txt"), kOk) << trace;
    EXPECT_FALSE(fs::exists(Local("from.txt")));
    EXPECT_EQ(Content("to.txt"), "new");
    EXPECT_EQ(DoLookup(rootHandle, "to.txt").handle, from);
    std::optional<Attributes> moved = GetAttr(from);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->size, 3u);
    EXPECT_EQ(moved->fileid, FileIdOf(from));
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(to).bytes), kStale) << "the replaced file is gone";
    // Source and target folder are both the root here, yet each has its own data in the reply.
    EXPECT_TRUE(last.before && last.after && lastTo.before && lastTo.after);
}

TEST_F(NfsNamespaceTest, RenameOfAMissingSourceLeavesTheTargetAlone) {
    MakeFile("target.txt", "keep");
    const Bytes target = Handle("target.txt");
    // The source must be found before the target is touched. Clearing the target first would lose
    // "keep" for a rename that then fails.
    EXPECT_EQ(Rename(rootHandle, "missing.txt", rootHandle, "target.txt"), kNoEnt);
    EXPECT_EQ(Content("target.txt"), "keep");
    EXPECT_TRUE(Resolves(target));
}

TEST_F(NfsNamespaceTest, RenameOfAFolderTakesTheHandlesInsideAlong) {
    MakeFile("old/inner/file.txt", "12345");
    MakeFolder("elsewhere");
    // These handles were issued while the items lay under "old". Only the top folder is renamed,
    // so whatever the server remembers about their path goes out of date without any call naming
    // them.
    const Bytes inner = Handle("old/inner");
    const Bytes file = Handle("old/inner/file.txt");
    EXPECT_EQ(Rename(rootHandle, "old", Handle("elsewhere"), "renamed"), kOk) << trace;
    EXPECT_TRUE(fs::exists(Local("elsewhere/renamed/inner/file.txt")));
    // GETATTR comes before any LOOKUP under the new name. The old handle has to find the file by
    // itself, without the new path having been shown to the server first.
    std::optional<Attributes> attributes = GetAttr(file);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->size, 5u);
    EXPECT_EQ(Handle("elsewhere/renamed/inner/file.txt"), file);
    EXPECT_EQ(Handle("elsewhere/renamed/inner"), inner);
    EXPECT_EQ(DoLookup(rootHandle, "old").status, kNoEnt);
}

TEST_F(NfsNamespaceTest, RenameOntoItselfOrInLetterCaseOnly) {
    MakeFile("same.txt", "same");
    const Bytes same = Handle("same.txt");
    // Replacing the target before moving the source would delete the file here, since both are the
    // same. The call must succeed and do nothing.
    EXPECT_EQ(Rename(rootHandle, "same.txt", rootHandle, "same.txt"), kOk) << trace;
    EXPECT_EQ(Content("same.txt"), "same") << "the file is left alone";
    EXPECT_TRUE(Resolves(same));

    EXPECT_EQ(Rename(rootHandle, "same.txt", rootHandle, "SAME.txt"), kOk) << trace;
#ifndef _WIN32  // Windows finds a name in any letter case; the listing below shows the spelling
    EXPECT_FALSE(fs::exists(Local("same.txt")));
#endif
    // The names are read from the directory itself, as a lookup by name might accept either
    // spelling. Comparing the whole list also shows that no second entry was left behind.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(Local())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"SAME.txt"}) << "the folder holds the new spelling only";
    EXPECT_EQ(Content("SAME.txt"), "same");
    EXPECT_EQ(Handle("SAME.txt"), same);
}

TEST_F(NfsNamespaceTest, RenameReplacesOnlyACompatibleTarget) {
    struct Case {
        const char* what;
        bool sourceFolder;
        // Value 2 is made in two steps below: first the folder as for 1, then a file inside it.
        int target;  // 0 file, 1 empty folder, 2 folder with content
        const char* to;
        uint32_t status;
    };
    const Case cases[] = {
        {"folder onto an empty folder", true, 1, "target", kOk},
        {"folder onto a folder with content", true, 2, "target", kNotEmpty},
        {"folder onto a file", true, 0, "target", kNotDir},
        {"file onto a folder", false, 1, "target", kIsDir},
        {"folder into itself", true, 1, "source/inside", kInval},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Leftovers of the row before are cleared first; a source that was refused, or a target of
        // another type, would otherwise change what the next row tests. Removing a name that is
        // not there is no error for remove_all.
        fs::remove_all(Local("source"));
        fs::remove_all(Local("target"));
        if (c.sourceFolder) MakeFile("source/s.txt", "s");
        else MakeFile("source", "s");
        if (c.target == 0) MakeFile("target", "t");
        else MakeFolder("target");
        if (c.target == 2) MakeFile("target/t.txt", "t");
        const std::string to = c.to;
        Bytes toFolder = rootHandle;
        std::string toName = to;
        // Only the last row has a slash. The target is then an existing empty folder inside the
        // source, so nothing but its place speaks against the rename: moving a folder below itself
        // would cut it off from the tree.
        if (to.find('/') != std::string::npos) {
            MakeFolder("source/inside");
            toFolder = Handle("source");
            toName = "inside";
        }
        EXPECT_EQ(Rename(rootHandle, "source", toFolder, toName), c.status) << trace;
        if (c.status == kOk) {
            EXPECT_FALSE(fs::exists(Local("source")));
            // The file came along with its folder, so the empty target was replaced by the source
            // and not the source put inside it.
            EXPECT_EQ(Content("target/s.txt"), "s");
        } else {
            EXPECT_TRUE(fs::exists(Local("source")));
            // "target" is made for every row, so this also holds for the last one, whose rename
            // aims elsewhere.
            EXPECT_TRUE(fs::exists(Local("target")));
            if (c.target == 2) {
                EXPECT_EQ(Content("target/t.txt"), "t");
            }
        }
    }
}

TEST_F(NfsNamespaceTest, LinkMakesASecondNameAndNeverReplacesOne) {
    MakeFile("file.txt", "content");
    MakeFile("taken.txt", "taken");
    MakeFolder("sub");
    const Bytes file = Handle("file.txt");
    EXPECT_EQ(Link(file, Handle("sub"), "second.txt"), kOk) << trace;
    EXPECT_EQ(Content("sub/second.txt"), "content");
    // The count is read from the disk and compared below with nlink in the reply, so a copy of the
    // file, which would have the same content, does not pass for a link.
    EXPECT_EQ(HardLinkCount(Local("file.txt")), 2u);
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->fileid, FileIdOf(file)) << "the attributes of the file linked";
    EXPECT_EQ(linked->nlink, 2u);
    EXPECT_TRUE(last.after);

    // LINK differs from RENAME here: an existing name is refused and never replaced.
    EXPECT_EQ(Link(file, rootHandle, "taken.txt"), kExist) << "nothing was linked";
    EXPECT_EQ(Content("taken.txt"), "taken");
    EXPECT_EQ(Link(Handle("sub"), rootHandle, "folder-link"), 13u) << "folders have no hard links";
}

TEST_F(NfsNamespaceTest, NonAsciiNamesSurviveEveryChange) {
    // The names are spelled as UTF-8 bytes. A hex escape in C++ runs on as long as hex digits
    // follow, so the character after each one matters: ".", "m" and "v" are none and end it.
    const std::string cafe = "caf\xC3\xA9.txt", omega = "\xCE\xA9mega", link = "\xE9\x93\xBE.txt",
                      naive = "na\xC3\xAFve.txt";
    ASSERT_EQ(Create(rootHandle, cafe, kGuarded).status, kOk) << trace;
    ASSERT_EQ(MkDir(rootHandle, omega).status, kOk) << trace;
    EXPECT_EQ(Link(Handle(cafe), Handle(omega), link), kOk) << trace;
    // The folder now holds both names of one file, the link and the renamed original. That is why
    // RMDIR finds it not empty after one of them is removed, and succeeds after the second.
    EXPECT_EQ(Rename(rootHandle, cafe, Handle(omega), naive), kOk) << trace;
    EXPECT_TRUE(fs::is_regular_file(Local(omega + "/" + link)));
    EXPECT_TRUE(fs::is_regular_file(Local(omega + "/" + naive)));
    EXPECT_FALSE(fs::exists(Local(cafe)));
    EXPECT_EQ(Remove(kRemove, Handle(omega), link), kOk) << trace;
    EXPECT_EQ(Remove(kRmDir, rootHandle, omega), kNotEmpty) << trace;
    EXPECT_EQ(Remove(kRemove, Handle(omega), naive), kOk) << trace;
    EXPECT_EQ(Remove(kRmDir, rootHandle, omega), kOk) << trace;
    EXPECT_FALSE(fs::exists(Local(omega)));
}

// 255 non-ASCII letters are 255 UTF-16 units but 510 UTF-8 bytes: Windows
// keeps such a name whole, a POSIX file system with a 255-byte limit refuses
// it, and the client hears NAMETOOLONG from that refusal, never a cut name.
TEST_F(NfsNamespaceTest, ALongNonAsciiNameIsMeasuredInUtf16Units) {
    constexpr uint32_t kNameTooLong = 63;
    std::string longName;
    for (int i = 0; i < 255; ++i) longName += "\xC3\xA9";
#ifdef _WIN32
    const uint32_t expected = kOk;
#else
    const uint32_t expected = kNameTooLong;
#endif
    // 255 letters and the "x" make 256 UTF-16 units, or 511 bytes, so the name is over the limit
    // by either measure.
    EXPECT_EQ(MkDir(rootHandle, longName + "x").status, kNameTooLong) << "256 units are too many everywhere";
    // Checked before the skip, so that the refusal of the overlong name is tested under Wine as
    // well.
    EXPECT_TRUE(fs::is_empty(Local()));
    // Wine keeps a Windows name as a Linux file name, held to 255 bytes.
    VANTRY_SKIP_UNDER_WINE("names longer than 255 bytes (the Linux file system below it refuses them)");
    EXPECT_EQ(Create(rootHandle, longName, kGuarded).status, expected) << trace;
    if (expected == kOk) {
        EXPECT_TRUE(fs::is_regular_file(Local(longName))) << "the name reached the disk whole";
        // A name cut on its way to the disk could be created and then not found again; looking it
        // up and removing it by the full name shows that it was kept whole.
        EXPECT_EQ(DoLookup(rootHandle, longName).status, kOk) << trace;
        EXPECT_EQ(Remove(kRemove, rootHandle, longName), kOk) << trace;
    } else {
        EXPECT_TRUE(fs::is_empty(Local())) << "nothing was made under a shorter name";
    }
}

// Editors save by writing a temporary file and renaming it over the
// original: a reader of the original must find it at every moment, whole.
TEST_F(NfsNamespaceTest, RenameOverAFileNeverLeavesTheNameMissing) {
    MakeFile("target.txt", "version 0");
    // Both threads use these values, so they are atomic. The reader runs until "done" is set and
    // reports through the counters; the expectations on them are made in the main thread.
    std::atomic<bool> done{false};
    std::atomic<int> missing{0}, reads{0};
    std::thread reader([&] {
        while (!done) {
#ifdef _WIN32
            // A file held open without delete sharing cannot be replaced on
            // Windows (the rename fails and the target stays): this reader
            // asks for the name only.
            if (!fs::exists(Local("target.txt"))) ++missing;
#else
            std::ifstream in(Local("target.txt"), std::ios::binary);
            if (!in) ++missing;
#endif
            ++reads;
        }
    });
    constexpr int kRenames = 300;
    int renamed = 0;
    for (int i = 1; i <= kRenames; ++i) {
        // The rename takes the temporary file away, so each round writes a new one. Its handle is
        // then a new one as well, and the target must show it after the rename.
        MakeFile("save.tmp", "version " + std::to_string(i));
        const Bytes saved = Handle("save.tmp");
        // Successes are counted and judged after the loop. Nothing may leave the test before the
        // join: destroying a thread that is still joinable ends the whole program.
        if (Rename(rootHandle, "save.tmp", rootHandle, "target.txt") == kOk) ++renamed;
        EXPECT_EQ(DoLookup(rootHandle, "target.txt").handle, saved) << "the moved file keeps its handle";
    }
    // The flag must be set before the join, which would otherwise wait for a loop that never ends.
    done = true;
    reader.join();
    EXPECT_EQ(renamed, kRenames) << trace;
    // Guards the next check: with no reads at all, "never missing" would be true without having
    // been tested.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(missing.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(Content("target.txt"), "version " + std::to_string(kRenames));
    EXPECT_FALSE(fs::exists(Local("save.tmp")));
}

// A rename that the type rules refuse leaves both names as they were, the
// target's handle included.
TEST_F(NfsNamespaceTest, ARefusedRenameKeepsTheTargetAndItsHandle) {
    struct Case {
        const char* what;
        const char* source;  // a file, or a folder with a file (trailing "/")
        const char* target;  // likewise; "full/" holds a file
        uint32_t status;
    };
    const Case cases[] = {
        {"folder onto a folder with content", "src/", "full/", kNotEmpty},
        {"file onto a folder", "src", "full/", kIsDir},
        {"folder onto a file", "src/", "file", kNotDir},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* left : {"src", "full", "file"}) fs::remove_all(Local(left));
        const std::string source = c.source, target = c.target;
        // Each file holds the name it was made from, so the checks can tell source from target by
        // content. "full/" makes "full/inside.txt" containing "full/", and "src" makes a file
        // containing "src".
        auto make = [this](const std::string& name) {
            if (name.back() == '/') MakeFile(name + "inside.txt", name);
            else MakeFile(name, name);
        };
        make(source);
        make(target);
        // The trailing slash only marks a folder in the table and is cut off for the call: "full/"
        // becomes "full".
        const std::string targetName = target.back() == '/' ? target.substr(0, target.size() - 1) : target;
        const std::string sourceName = source.back() == '/' ? source.substr(0, source.size() - 1) : source;
        const Bytes targetHandle = Handle(targetName);
        EXPECT_EQ(Rename(rootHandle, sourceName, rootHandle, targetName), c.status) << trace;
        EXPECT_EQ(target.back() == '/' ? Content(target + "inside.txt") : Content(target), target);
        EXPECT_EQ(source.back() == '/' ? Content(source + "inside.txt") : Content(source), source);
        EXPECT_TRUE(Resolves(targetHandle));
        // The target must still be the same object. Moving it aside and putting a copy back would
        // restore the content but not the handle.
        EXPECT_EQ(DoLookup(rootHandle, targetName).handle, targetHandle);
    }
}

TEST_F(NfsNamespaceTest, RenameOfAHardLinkOntoAnotherLinkOfTheSameFileChangesNothing) {
    MakeFile("one.txt", "shared");
    MakeFolder("sub");
    const Bytes one = Handle("one.txt");
    ASSERT_EQ(Link(one, rootHandle, "two.txt"), kOk) << trace;
    ASSERT_EQ(Link(one, Handle("sub"), "three.txt"), kOk) << trace;
    const Bytes two = Handle("two.txt");
    // Both names are already the same file, so the rename succeeds and, as POSIX has it for such a
    // pair, removes neither. The next line tries the same across two folders.
    EXPECT_EQ(Rename(rootHandle, "one.txt", rootHandle, "two.txt"), kOk) << trace;
    EXPECT_EQ(Rename(rootHandle, "two.txt", Handle("sub"), "three.txt"), kOk) << trace;
    for (const char* name : {"one.txt", "two.txt", "sub/three.txt"}) EXPECT_EQ(Content(name), "shared") << name;
    // Three names remain: "one.txt", "two.txt" and "sub/three.txt". A rename that dropped its
    // source would leave fewer.
    EXPECT_EQ(HardLinkCount(Local("one.txt")), 3u);
    EXPECT_EQ(DoLookup(rootHandle, "one.txt").handle, one) << "both names keep their handles";
    EXPECT_EQ(DoLookup(rootHandle, "two.txt").handle, two);
    EXPECT_TRUE(Resolves(one) && Resolves(two));
}

// A single file shared as "single": its placeholder in the root is an empty
// file of that name. Every procedure naming it from the root acts on the
// real file or refuses; the placeholder never changes.
class NfsSharedFileTest : public NfsNamespaceTest {
protected:
    // The real file lies outside the root, in folder_, and is reached under the share name
    // "single". The placeholder is made last and is empty, so its size of 0 tells it from the real
    // file, which starts with 28 bytes.
    void SetUp() override {
        NfsNamespaceTest::SetUp();
        std::ofstream(folder_ / "single.txt", std::ios::binary) << kOld;
        ASSERT_EQ(ShareItem("single", "single.txt"), 0);
        MakeFile("single");  // the placeholder
    }
    // Reads the shared file where it really lies, whereas Content reads below the root and would
    // show the placeholder.
    std::string Real() const {
        std::ifstream in(folder_ / "single.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Writes from offset 0 and does not shorten the file. Old data beyond the end of the new text
    // would stay, unless the file was emptied before.
    uint32_t Write(const Bytes& file, const std::string& data) {
        XdrWriter w = WithHandle(file);
        w.U64(0).U32(uint32_t(data.size())).U32(2).Opaque(data.data(), uint32_t(data.size()));
        return CallStatus(kWrite, w.bytes);
    }
    // The size is enough to notice a stray write or resize, because the placeholder starts out
    // empty.
    void ExpectPlaceholderUntouched() {
        EXPECT_TRUE(fs::is_regular_file(Local("single")));
        EXPECT_EQ(fs::file_size(Local("single")), 0u);
    }
    static constexpr const char* kOld = "the host's own content, long";
};

TEST_F(NfsSharedFileTest, CreateAndSetAttrFromTheRootActOnTheSharedFile) {
    const Bytes item = Mount("\\share\\single");
    // Write a file over it as libnfs does: CREATE UNCHECKED with size 0, then WRITE.
    Made made = Create(rootHandle, "single", kUnchecked, 0);
    ASSERT_EQ(made.status, kOk) << trace;
    ASSERT_TRUE(made.handle && made.attributes);
    EXPECT_EQ(*made.handle, item);
    EXPECT_EQ(made.attributes->size, 0u);
    // Six bytes go over what were 28. If CREATE had emptied the placeholder instead of the shared
    // file, the last 22 old bytes would still follow the new text.
    EXPECT_EQ(Write(*made.handle, "short\n"), kOk) << trace;
    EXPECT_EQ(Real(), "short\n") << "no old tail after the new content";
    ExpectPlaceholderUntouched();

    made = Create(rootHandle, "single", kUnchecked, 1000);
    ASSERT_EQ(made.status, kOk) << trace;
    EXPECT_EQ(fs::file_size(folder_ / "single.txt"), 1000u);
    // The same call without a size must keep the 1000 bytes just set; only an explicit size
    // changes the length.
    EXPECT_EQ(Create(rootHandle, "single", kUnchecked).status, kOk) << trace;
    EXPECT_EQ(fs::file_size(folder_ / "single.txt"), 1000u) << "no size: the data stays";
    EXPECT_EQ(Create(rootHandle, "single", kGuarded).status, kExist);
    EXPECT_EQ(Create(rootHandle, "single", kExclusive, std::nullopt, 77).status, kExist);
    ExpectPlaceholderUntouched();

    // SETATTR of the handle LOOKUP gives.
    const Bytes looked = DoLookup(rootHandle, "single").handle;
    EXPECT_EQ(looked, item);
    XdrWriter w = WithHandle(looked);
    // Size 4 cuts the text "short" to "shor". The zero word after the attributes says that no
    // ctime is given for the server to compare first.
    Sattr(w, 4).U32(0);  // no guard
    EXPECT_EQ(CallStatus(kSetAttr, w.bytes), kOk) << trace;
    EXPECT_EQ(Real(), "shor");
    ExpectPlaceholderUntouched();

    // Without its placeholder the name still stands for the item: nothing is made in the root.
    fs::remove(Local("single"));
    // The size of 2 leaves "sh" in the shared file, which proves that the call reached it; a new
    // file in the root would show up in the last check.
    made = Create(rootHandle, "single", kUnchecked, 2);
    ASSERT_EQ(made.status, kOk) << trace;
    EXPECT_EQ(*made.handle, item);
    EXPECT_EQ(Real(), "sh");
    EXPECT_FALSE(fs::exists(Local("single")));
}

TEST_F(NfsSharedFileTest, NamespaceChangesAtItsNameInTheRootAreRefused) {
    MakeFile("other.txt", "other");
    const Bytes other = Handle("other.txt");
    const Bytes item = Mount("\\share\\single");
    // kSkipped is not a status but a mark in the table for a call that is not made in that round.
    constexpr uint32_t kAccess = 13, kXDev = 18, kSkipped = ~0u;
    struct Case {
        const char* what;
        // The calls are stored as functions so that the table can be run twice. They act when
        // invoked, after the placeholder has been removed for the second round, and not while the
        // table is built.
        std::function<uint32_t()> call;
        uint32_t status;           // with the placeholder
        uint32_t withoutPlaceholder;  // the root holds no entry of that name
    };
    const Case cases[] = {
        {"REMOVE", [&] { return Remove(kRemove, rootHandle, "single"); }, kAccess, kNoEnt},
        {"RMDIR", [&] { return Remove(kRmDir, rootHandle, "single"); }, kAccess, kNoEnt},
        {"RENAME from it", [&] { return Rename(rootHandle, "single", rootHandle, "moved"); }, kAccess, kNoEnt},
        {"RENAME onto it", [&] { return Rename(rootHandle, "other.txt", rootHandle, "single"); }, kAccess, kAccess},
        {"LINK onto its name", [&] { return Link(other, rootHandle, "single"); }, kExist, kExist},
        {"LINK of it into the root", [&] { return Link(item, rootHandle, "copy"); }, kXDev, kXDev},
        // Without the placeholder a folder there is the host's business.
        {"MKDIR at its name", [&] { return MkDir(rootHandle, "single").status; }, kExist, kSkipped},
    };
    for (const bool placeholder : {true, false}) {
        SCOPED_TRACE(placeholder ? "with its placeholder" : "without its placeholder");
        // The order of the rounds matters: the placeholder is there for the first and gone for the
        // second, and it is not made again.
        if (!placeholder) fs::remove(Local("single"));
        for (const Case& c : cases) {
            // Without the placeholder, REMOVE, RMDIR and RENAME from the name find nothing in the
            // root. RENAME and LINK onto it are refused as before, since the name still stands for
            // the shared item.
            const uint32_t expected = placeholder ? c.status : c.withoutPlaceholder;
            if (expected == kSkipped) continue;
            EXPECT_EQ(c.call(), expected) << c.what << trace;
        }
        // Checked once after all the calls of a round: each of them had to be refused, so one that
        // acted would leave its mark on the content, the handles or the names tested here.
        EXPECT_EQ(Real(), kOld);
        EXPECT_EQ(Content("other.txt"), "other");
        EXPECT_TRUE(Resolves(other));
        EXPECT_TRUE(Resolves(item));
        EXPECT_FALSE(fs::exists(Local("moved")) || fs::exists(Local("copy")));
        if (placeholder) ExpectPlaceholderUntouched();
        else EXPECT_FALSE(fs::exists(Local("single")));
    }
}

TEST_F(NfsSharedFileTest, TheRootListingShowsTheSharedFile) {
    const Bytes item = Mount("\\share\\single");
    // Without this flag the loop would pass just as well if the entry were absent from the
    // listing.
    bool seen = false;
    for (const Entry& entry : ListAll(rootHandle, true)) {
        if (entry.name != "single") continue;
        seen = true;
        ASSERT_TRUE(entry.attributes && entry.handle);
        EXPECT_EQ(entry.attributes->size, std::string(kOld).size());
        EXPECT_EQ(*entry.handle, item);
        EXPECT_EQ(entry.fileid, FileIdOf(item));
    }
    EXPECT_TRUE(seen);
}

// Shared items are separate places: nothing is linked or moved from one
// into another, or between an item and the root.
TEST_F(NfsNamespaceTest, LinkAndRenameAcrossSharedItemsAreXDevAndChangeNothing) {
    constexpr uint32_t kXDev = 18;
    for (const char* name : {"one", "two"}) {
        fs::create_directories(folder_ / name);
        std::ofstream(folder_ / name / "f.txt") << name;
        ASSERT_EQ(ShareItem(name, name), 0);
        MakeFolder(name);  // its placeholder
    }
    MakeFile("root.txt", "root");
    // Looked up from the root, so these are handles of the shared items themselves, not of the
    // placeholder folders that carry their names.
    const Bytes one = Handle("one"), two = Handle("two");
    const Bytes oneFile = DoLookup(one, "f.txt").handle, rootFile = Handle("root.txt");
    struct Case {
        const char* what;
        std::function<uint32_t()> call;
    };
    const Case cases[] = {
        {"LINK item to item", [&] { return Link(oneFile, two, "linked.txt"); }},
        {"LINK item to root", [&] { return Link(oneFile, rootHandle, "linked.txt"); }},
        {"LINK root to item", [&] { return Link(rootFile, one, "linked.txt"); }},
        {"RENAME item to item", [&] { return Rename(one, "f.txt", two, "moved.txt"); }},
        {"RENAME item to root", [&] { return Rename(one, "f.txt", rootHandle, "moved.txt"); }},
        {"RENAME root to item", [&] { return Rename(rootHandle, "root.txt", one, "moved.txt"); }},
        {"RENAME item onto an existing file of another", [&] { return Rename(one, "f.txt", two, "f.txt"); }},
    };
    // The calls run one after another on the same files, with the disk checked once at the end.
    // That works because none may change anything; the last one has an existing target, which must
    // keep its own text.
    for (const Case& c : cases) EXPECT_EQ(c.call(), kXDev) << c.what << trace;
    for (const char* name : {"one", "two"}) {
        std::ifstream in(folder_ / name / "f.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), name);
        // A link count of 1 catches a link made under a name that the loop below does not look
        // for.
        EXPECT_EQ(fs::hard_link_count(folder_ / name / "f.txt"), 1u);
        for (const char* made : {"linked.txt", "moved.txt"}) EXPECT_FALSE(fs::exists(folder_ / name / made));
    }
    EXPECT_EQ(Content("root.txt"), "root");
    EXPECT_FALSE(fs::exists(Local("linked.txt")) || fs::exists(Local("moved.txt")));
    // Within one item both still work.
    EXPECT_EQ(Link(oneFile, one, "linked.txt"), kOk) << trace;
    EXPECT_EQ(Rename(one, "linked.txt", one, "moved.txt"), kOk) << trace;
    EXPECT_TRUE(fs::exists(folder_ / "one" / "moved.txt"));
}

}  // namespace
