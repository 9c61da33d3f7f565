/*
 * Checks the file status that an NFSv3 server reports and changes, by sending raw calls and
 * comparing the replies with the file system itself. The usual path is to make items on disk, get
 * their handles by lookup, send GETATTR, ACCESS, SETATTR or a listing, and then decode the answer
 * from the shared reader named reply. CallStatus takes the status word, so what a test reads next
 * is the body, in wire order, before another call is made. SetAttrArgs builds the SETATTR
 * arguments and ReadWcc takes the before-and-after data apart. Times are chosen to survive a file
 * system that keeps steps of 100 ns.
 */
#include <chrono>
#include <thread>

#include "support/native_items.h"
#include "support/wine.h"
#include "unit/nfs_fixture.h"

namespace {
using namespace vantry;
using namespace vantry::test;

using NfsAttributesTest = NfsFixture;

// Whole seconds, the fraction cut off, so a result can be compared directly with the seconds field
// of a reported time.
int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool OwnerCanWrite(const fs::path& path) {
    return (fs::status(path).permissions() & fs::perms::owner_write) != fs::perms::none;
}

// Takes away all three write bits, not just the owner's: Windows has one read-only flag, and the
// standard library sets it when no write bit is left.
void MakeReadOnly(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

TEST_F(NfsAttributesTest, FolderFileReadOnlyFileAndLinkAreMappedFromTheirOwnStatus) {
    MakeFolder("dir");
    MakeFile("file.txt", "hello");
    MakeFile("ro.txt", "x");
    MakeReadOnly(Local("ro.txt"));
    // The link is made only where it can be tested, so the checks of the folder and the two files
    // still run under Wine. The skip further down comes after them for the same reason.
    const bool withLink = !RunningUnderWine();
    if (withLink) {
        ASSERT_TRUE(MakeSymlink(Local("file.txt"), Local("link"), false));
    }
    // Multiples of 100 ns, which Windows keeps exactly.
    SetExactTimes(Local("file.txt"), {1000000000, 123456700}, {1200000000, 987654300});
    // The last argument asks for the link's own times. They differ from the target's 1000000000
    // and 1200000000, so a status read through the link would show.
    if (withLink) SetTimes(Local("link"), 1300000000, 1400000000, false);

    std::optional<Attributes> dir = GetAttr(HandleBelow("dir"));
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->type, 2u);

    Bytes fileHandle = HandleBelow("file.txt");
    std::optional<Attributes> file = GetAttr(fileHandle);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->type, 1u);
    // The mode is not the one on disk: a writable item shows 0777, a read-only one 0555.
    EXPECT_EQ(file->mode, 0777u);
    EXPECT_EQ(file->nlink, 1u);
    EXPECT_EQ(file->uid, 0u);
    EXPECT_EQ(file->gid, 0u);
    EXPECT_EQ(file->size, 5u);
    EXPECT_EQ(file->used, 5u);
    EXPECT_EQ(file->fsid, 7u);
    EXPECT_EQ(file->fileid, FileIdOf(fileHandle));
    EXPECT_EQ(file->atime, 1000000000u);
    EXPECT_EQ(file->atimeNs, 123456700u);
    EXPECT_EQ(file->mtime, 1200000000u);
    EXPECT_EQ(file->mtimeNs, 987654300u);
    // ctime is the status change (the time setting itself), not the last write.
    const NativeTimes own = TimesOf(Local("file.txt"));
    // The protocol carries seconds as 32 unsigned bits, so the wider native value is cut to the
    // same width before the comparison.
    EXPECT_EQ(file->ctime, uint32_t(own.change.seconds));
    EXPECT_EQ(file->ctimeNs, own.change.nanoseconds);
    // The file was touched moments ago, so its ctime must lie within the last minute. The access
    // and write times set above are years old and would fail here if one of them were reported as
    // ctime.
    EXPECT_GE(int64_t(file->ctime) + 60, Now());

    std::optional<Attributes> readOnly = GetAttr(HandleBelow("ro.txt"));
    ASSERT_TRUE(readOnly);
    EXPECT_EQ(readOnly->type, 1u);
    EXPECT_EQ(readOnly->mode, 0555u) << "a read-only item shows no write bits";

    VANTRY_SKIP_UNDER_WINE("symbolic links");
    std::optional<Attributes> link = GetAttr(HandleBelow("link"));
    ASSERT_TRUE(link);
    EXPECT_EQ(link->type, 5u);
    EXPECT_EQ(link->mtime, 1400000000u) << "the link's own times, not its target's";
    EXPECT_EQ(link->atime, 1300000000u);
#ifndef _WIN32
    // On POSIX the size of a link is the length of the path it holds, here the full path of
    // file.txt, not the 5 bytes of the target.
    EXPECT_EQ(link->size, Local("file.txt").string().size());  // Windows gives a link no size
#endif
}

// The numbers are NFSv3 file types: 1 a regular file, 2 a directory, 5 a symbolic link. 0 is no
// type of the protocol and stands for flags that fit none of these. The directory flag alone gives
// 2, but together with the reparse flag it must give 5, so the reparse flag has to be tested
// first.
TEST(NfsFileTypes, AttributeFlagsGiveTheTypeAndALinkOverridesTheRest) {
    using namespace vantry::platform;
    struct Case { uint32_t attributes; uint32_t type; };
    const Case cases[] = {
        {kAttributeDirectory, 2},
        {kAttributeArchive, 1},
        {kAttributeNormal, 1},
        {kAttributeArchive | kAttributeReadOnly, 1},
        {kAttributeHidden | kAttributeReadOnly, 0},  // neither archive nor normal
        {kAttributeSystem, 0},                       // FIFO, socket or device on POSIX
        {kAttributeReparsePoint, 5},
        {kAttributeReparsePoint | kAttributeDirectory, 5},
    };
    for (const Case& c : cases) EXPECT_EQ(nfs::FileTypeOf(c.attributes), c.type) << c.attributes;
}

// The fileid comes from the object's identity: the root's is that of its
// export (its folder is made anew by every load), READDIR's entries carry what GETATTR reports, and a
// listing stores no names for them.
TEST_F(NfsAttributesTest, FileIdsComeFromTheIdentityAndListingsAgreeWithGetAttr) {
    MakeFile("a.txt");
    MakeFile("b.txt");
    MakeFolder("c");
    std::optional<Attributes> root = GetAttr(rootHandle);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->fileid, FileIdOf(rootHandle));
    EXPECT_EQ(root->fileid, nfs::FileIdOf(files().ServedIdentity(IdentityAt(kTop))));
    EXPECT_NE(root->fileid, nfs::FileIdOf(IdentityAt(kTop))) << "not the folder's own";
    EXPECT_NE(root->fileid, 0u);

    // The count is taken before the listing and compared right after it, ahead of the lookups in
    // the loop, so that it measures the listing alone.
    const size_t stored = files().Usage().liveNodes;
    std::vector<Entry> entries = ListAll(rootHandle);
    EXPECT_EQ(files().Usage().liveNodes, stored) << "READDIR stores no names";
    std::set<uint64_t> seen;
    for (const Entry& entry : entries) {
        EXPECT_NE(entry.fileid, 0u) << entry.name;
        // At the top ".." has the same fileid as ".", so the insert below would wrongly report it
        // as a duplicate.
        if (entry.name == "..") continue;  // the top's parent is the top
        EXPECT_TRUE(seen.insert(entry.fileid).second) << entry.name;
        const Bytes handle = entry.name == "." ? rootHandle : DoLookup(rootHandle, entry.name).handle;
        const std::optional<Attributes> attributes = GetAttr(handle);
        ASSERT_TRUE(attributes) << entry.name;
        EXPECT_EQ(entry.fileid, attributes->fileid) << entry.name;
    }
    // These are ".", a.txt, b.txt and c; ".." was left out of the set.
    EXPECT_EQ(seen.size(), 4u);

    // Another load of the library: the same numbers for a shared item's files
    // (the root local folder itself is made afresh by each load).
    fs::create_directories(folder_ / "docs");
    std::ofstream(folder_ / "docs" / "d.txt") << "d";
    ASSERT_EQ(ShareItem("docs", "docs"), 0);
    MakeFolder("docs");  // the placeholder the host makes in the root
    const Bytes docs = DoLookup(rootHandle, "docs").handle;
    const uint64_t docsId = GetAttr(docs)->fileid;
    const uint64_t fileId = GetAttr(DoLookup(docs, "d.txt").handle)->fileid;
    Wire();
    ASSERT_EQ(ShareItem("docs", "docs"), 0);
    MakeFolder("docs");
    const Bytes again = DoLookup(rootHandle, "docs").handle;
    EXPECT_NE(again, docs) << "another load's key";
    EXPECT_EQ(GetAttr(again)->fileid, docsId);
    EXPECT_EQ(GetAttr(DoLookup(again, "d.txt").handle)->fileid, fileId);
}

TEST_F(NfsAttributesTest, GetAttrAndAccessOfADeletedFileAreStale) {
    MakeFile("f.txt");
    Bytes handle = HandleBelow("f.txt");
    ASSERT_TRUE(GetAttr(handle));
    fs::remove(Local("f.txt"));
    // 70 is the protocol's stale-handle status. A failed GETATTR has no body, whereas a failed
    // ACCESS still carries the flag for optional attributes, which must say that there are none.
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(handle).bytes), 70u);
    EXPECT_EQ(reply.Remaining(), 0u);
    EXPECT_EQ(CallStatus(kAccess, WithHandle(handle).U32(0x3F).bytes), 70u);
    EXPECT_FALSE(ReadPostOpAttr(reply));
    EXPECT_EQ(reply.Remaining(), 0u);
}

TEST_F(NfsAttributesTest, AccessGrantsWhatTheProceduresWouldAllow) {
    // The access bits of NFSv3. Together they make 0x3F, the mask used to ask for everything at
    // once.
    enum : uint32_t { kRead = 0x01, kLookup = 0x02, kModify = 0x04, kExtend = 0x08, kDelete = 0x10, kExecute = 0x20 };
    MakeFile("f.txt");
    MakeFile("ro.txt");
    MakeReadOnly(Local("ro.txt"));
    MakeFolder("dir");
    std::ofstream(folder_ / "doc.txt") << "doc";
    ASSERT_EQ(ShareItem("doc.txt", "doc.txt"), 0);
    MakeFile("doc.txt");  // the placeholder the host makes in the root
    struct Case { const char* what; Bytes handle; uint32_t granted; };
    const Case cases[] = {
        {"file", HandleBelow("f.txt"), kRead | kModify | kExtend | kDelete | kExecute},
        {"read-only file: no writing, and REMOVE refuses it", HandleBelow("ro.txt"), kRead | kExecute},
        {"folder: entries made, removed and looked up", HandleBelow("dir"), kRead | kLookup | kModify | kExtend | kDelete},
        {"the share's top", rootHandle, kRead | kLookup | kModify | kExtend | kDelete},
        {"a shared file belongs to the host: not removed", DoLookup(rootHandle, "doc.txt").handle, kRead | kModify | kExtend | kExecute},
    };
    for (const Case& c : cases) {
        // 64 bytes is the longest handle NFSv3 allows and the length expected of each one here;
        // another length means that the setup failed, not ACCESS.
        ASSERT_EQ(c.handle.size(), 64u) << c.what;
        // The answer must be the overlap of what is asked and what is granted. For the read-only
        // file, granted 0x21, asking 0x3F gives 0x21 and asking 0x04 gives 0. A refused right is a
        // cleared bit, not an error, so the status stays 0.
        for (uint32_t asked : {0x3Fu, uint32_t(kModify), 0u}) {
            ASSERT_EQ(CallStatus(kAccess, WithHandle(c.handle).U32(asked).bytes), 0u) << c.what;
            ASSERT_TRUE(ReadPostOpAttr(reply)) << c.what;
            EXPECT_EQ(reply.U32(), asked & c.granted) << c.what << ", asked " << asked;
            EXPECT_EQ(reply.Remaining(), 0u);
        }
    }
}

// sattr3 builders: mode / size / times, everything else not set.
// Client times (SET_TO_CLIENT_TIME) are atime 1000000005.1234567 and mtime
// 1100000007.9876543 (multiples of 100 ns, which Windows keeps exactly).
constexpr uint32_t kClientAtime = 1000000005, kClientMtime = 1100000007;
constexpr uint32_t kClientAtimeNs = 123456700, kClientMtimeNs = 987654300;
// The ctime a client expects the object to have; SETATTR must refuse the change if it differs.
struct Guard {
    uint32_t seconds = 0, nanoseconds = 0;
};
// Writes the fields in the order the protocol fixes: handle, mode, uid, gid, size, atime, mtime,
// guard. An optional field is a 1 and its value, or a lone 0; with only mode 0644 given, the
// handle is followed by 1, 0644 and six zeros. For the times, 0 leaves them alone, 1 takes the
// server's clock and 2 sends the client's value. mtimeNs can be replaced to send a time that is
// not valid.
Bytes SetAttrArgs(const Bytes& handle, std::optional<uint32_t> mode, std::optional<uint64_t> size,
                  uint32_t atimeHow = 0, uint32_t mtimeHow = 0, std::optional<Guard> guardCtime = std::nullopt,
                  uint32_t mtimeNs = kClientMtimeNs) {
    XdrWriter w = NfsFixture::WithHandle(handle);
    if (mode) w.U32(1).U32(*mode); else w.U32(0);
    // Neither uid nor gid is set.
    w.U32(0).U32(0);
    if (size) w.U32(1).U64(*size); else w.U32(0);
    w.U32(atimeHow);
    // Seconds and nanoseconds follow only the value 2. After 0 or 1 they would be read as the next
    // fields and shift the rest of the arguments.
    if (atimeHow == 2) w.U32(kClientAtime).U32(kClientAtimeNs);
    w.U32(mtimeHow);
    if (mtimeHow == 2) w.U32(kClientMtime).U32(mtimeNs);
    if (guardCtime) w.U32(1).U32(guardCtime->seconds).U32(guardCtime->nanoseconds); else w.U32(0);
    return w.bytes;
}

// What SETATTR tells about the object on both sides of the change. Either part is empty if the
// reply leaves it out.
struct WccReply {
    std::optional<uint64_t> sizeBefore;
    std::optional<Attributes> after;
};
// Reads the body that follows the status, so it must come straight after CallStatus. It also
// checks that nothing is left over, which catches a reply with a field too many.
WccReply ReadWcc(XdrReader& reply) {
    WccReply wcc;
    if (reply.U32() == 1) {
        wcc.sizeBefore = reply.U64();
        // Skips the earlier mtime and ctime, 8 bytes each, to reach the attributes after the
        // change.
        reply.Fixed(16);
    }
    wcc.after = ReadPostOpAttr(reply);
    EXPECT_EQ(reply.Remaining(), 0u);
    return wcc;
}

TEST_F(NfsAttributesTest, SetAttrModeMakesTheItemReadOnlyExactlyWithoutTheOwnerWriteBit) {
    // Only the owner's write bit, 0200, decides: 0200 alone makes the file writable, while 0555
    // and 0044 lack it. The mode reported afterwards is 0777 or 0555, not the one that was sent.
    struct Case { bool startReadOnly; uint32_t mode; bool writable; };
    const Case cases[] = {
        {false, 0444, false}, {false, 0555, false}, {false, 0044, false}, {false, 0644, true},
        {true, 0644, true},   {true, 0200, true},   {true, 0444, false},  {false, 0777, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new file for each case, so that no earlier case affects its starting state.
        const std::string name = "f" + std::to_string(n++);
        MakeFile(name);
        if (c.startReadOnly) MakeReadOnly(Local(name));
        ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow(name), c.mode, std::nullopt)), 0u) << c.mode;
        WccReply wcc = ReadWcc(reply);
        EXPECT_EQ(OwnerCanWrite(Local(name)), c.writable) << std::oct << c.mode;
        ASSERT_TRUE(wcc.after);
        EXPECT_EQ(wcc.after->mode, c.writable ? 0777u : 0555u) << std::oct << c.mode;
        // Asks again with a separate call, since the attributes in the SETATTR reply could be
        // right without the change having lasted.
        EXPECT_EQ(GetAttr(HandleBelow(name))->mode, c.writable ? 0777u : 0555u) << std::oct << c.mode;
    }
}

TEST_F(NfsAttributesTest, SetAttrSetsClientAndServerTimesOfFilesAndFolders) {
    MakeFile("f.txt");
    MakeFolder("d");
    SetTimes(Local("f.txt"), 1000, 2000);
    SetTimes(Local("d"), 1000, 2000);

    for (const char* name : {"f.txt", "d"}) {
        ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow(name), std::nullopt, std::nullopt, 2, 2)), 0u) << name;
        std::optional<Attributes> given = GetAttr(HandleBelow(name));
        ASSERT_TRUE(given);
        EXPECT_EQ(given->atime, kClientAtime) << name;
        EXPECT_EQ(given->atimeNs, kClientAtimeNs) << name;
        EXPECT_EQ(given->mtime, kClientMtime) << name;
        EXPECT_EQ(given->mtimeNs, kClientMtimeNs) << name;
        // Read from the file system too, so that a time merely remembered by the server would not
        // pass.
        const NativeTimes own = TimesOf(Local(name));
        EXPECT_EQ(own.write.seconds, int64_t(kClientMtime)) << name << ": the file system's own time";
        EXPECT_EQ(own.write.nanoseconds, kClientMtimeNs) << name;
        EXPECT_EQ(own.access.nanoseconds, kClientAtimeNs) << name;
    }

    // Two calls, each setting one time and leaving the other: first the client's mtime, then the
    // server's atime. The second must not disturb the mtime of the first.
    ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("f.txt"), std::nullopt, std::nullopt, 0, 2)), 0u);
    ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("f.txt"), std::nullopt, std::nullopt, 1, 0)), 0u);
    // Taken after the call, so the atime may be a little older; the check below allows 5 seconds.
    // The later calls come after this moment and need no such allowance.
    const int64_t before = Now();
    std::optional<Attributes> mixed = GetAttr(HandleBelow("f.txt"));
    ASSERT_TRUE(mixed);
    EXPECT_GE(int64_t(mixed->atime) + 5, before) << "server time for atime";
    EXPECT_EQ(mixed->mtime, kClientMtime) << "mtime left as set";

    ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("f.txt"), std::nullopt, std::nullopt, 1, 1)), 0u);
    std::optional<Attributes> file = GetAttr(HandleBelow("f.txt"));
    ASSERT_TRUE(file);
    EXPECT_GE(int64_t(file->mtime), before);
    EXPECT_GE(int64_t(file->atime), before);

    SetTimes(Local("d"), 1000, 2000);
    ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("d"), std::nullopt, std::nullopt, 1, 1)), 0u);
    std::optional<Attributes> dir = GetAttr(HandleBelow("d"));
    ASSERT_TRUE(dir);
    EXPECT_GE(int64_t(dir->mtime), before) << "a folder's times to the server's time";
    EXPECT_GE(int64_t(dir->atime), before);
}

// A nanosecond count must be below 1000000000. Only the mtime is sent, with exactly that value,
// and the call must fail with 22, the protocol's invalid-argument status, instead of carrying it
// over into the seconds. The reply must still show the times on disk, 1000 and 2000.
TEST_F(NfsAttributesTest, SetAttrOfATimeThatCannotBeSetAnswersItsErrorAndTheTrueTimes) {
    MakeFile("f.txt");
    MakeFolder("d");
    for (const char* name : {"f.txt", "d"}) {
        SetTimes(Local(name), 1000, 2000);
        // Nanoseconds past the second: no such time.
        EXPECT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow(name), std::nullopt, std::nullopt, 0, 2, std::nullopt,
                                                   1000000000)),
                  22u) << name;
        WccReply refused = ReadWcc(reply);
        ASSERT_TRUE(refused.after) << name;
        EXPECT_EQ(refused.after->mtime, 2000u) << name;
        EXPECT_EQ(refused.after->atime, 1000u) << name;
    }
}

TEST_F(NfsAttributesTest, SetAttrSizeEmptiesAFileAndAFailedChangeIsReportedWithTheTrueSize) {
    MakeFile("f.txt", "0123456789");
    ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("f.txt"), std::nullopt, 0)), 0u);
    WccReply emptied = ReadWcc(reply);
    EXPECT_EQ(emptied.sizeBefore, 10u);
    ASSERT_TRUE(emptied.after);
    EXPECT_EQ(emptied.after->size, 0u);
    EXPECT_EQ(fs::file_size(Local("f.txt")), 0u);

    MakeFile("ro.txt", "abc");
    MakeReadOnly(Local("ro.txt"));
    MakeFolder("d");
    // Both are refused with 13, the access error: the file because it is read-only, the folder
    // because it has no size to set.
    for (const char* name : {"ro.txt", "d"}) {
        EXPECT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow(name), std::nullopt, 1)), 13u) << name;
        WccReply refused = ReadWcc(reply);
        ASSERT_TRUE(refused.after) << name;
        // Compared with the size before the call, not with a fixed number, because the size of a
        // folder depends on the file system.
        EXPECT_EQ(refused.after->size, *refused.sizeBefore) << name << ": nothing changed";
    }
    EXPECT_EQ(fs::file_size(Local("ro.txt")), 3u);

    // Write permission given and the size changed in one call, or the size
    // changed and write permission taken.
    ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("ro.txt"), 0644, 1)), 0u);
    // A size change alone was refused above, so the write permission sent in the same call must
    // count before the file is cut from 3 bytes to 1.
    EXPECT_EQ(fs::file_size(Local("ro.txt")), 1u);
    // The opposite case: taking write permission away in the same call must not stop the size
    // change.
    ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("ro.txt"), 0444, 0)), 0u);
    EXPECT_EQ(fs::file_size(Local("ro.txt")), 0u);
    EXPECT_FALSE(OwnerCanWrite(Local("ro.txt")));
}

TEST_F(NfsAttributesTest, SetAttrWithAGuardChangesOnlyTheObjectTheClientExpects) {
    MakeFile("f.txt", "0123456789");
    SetTimes(Local("f.txt"), 1000, 2000);
    const std::optional<Attributes> seen = GetAttr(HandleBelow("f.txt"));
    ASSERT_TRUE(seen);
    // Each guard misses the real ctime in a different way, so both seconds and nanoseconds have to
    // be compared, and for equality, not for order.
    const Guard cases[] = {
        {2000, 0},                           // the last-write time is not the change time
        {seen->ctime, seen->ctimeNs + 1},    // a change within the same second
        {seen->ctime - 1, seen->ctimeNs},
    };
    for (const Guard& guard : cases) {
        // Asks for size 0, so a guard that was ignored would show as an emptied file.
        EXPECT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("f.txt"), std::nullopt, 0, 0, 0, guard)), 10002u)
            << guard.seconds << "." << guard.nanoseconds;
        WccReply refused = ReadWcc(reply);
        ASSERT_TRUE(refused.after);
        EXPECT_EQ(refused.after->size, 10u) << "NOT_SYNC changes nothing";
    }
    EXPECT_EQ(fs::file_size(Local("f.txt")), 10u);

    // The exact ctime is accepted. This also proves that the refused calls left the ctime alone,
    // or the value seen at the start would no longer match.
    EXPECT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("f.txt"), std::nullopt, 0, 0, 0,
                                               Guard{seen->ctime, seen->ctimeNs})),
              0u)
        << "the ctime the client saw";
    EXPECT_EQ(fs::file_size(Local("f.txt")), 0u);
}

TEST_F(NfsAttributesTest, SetAttrBeforeSizeIsTheFull64BitSize) {
    MakeFile("big.bin");
    // 5368709123 bytes, more than 32 bits can hold: cut to 32 bits it would read 1073741827. The
    // file is sparse, so the size costs next to no disk space.
    fs::resize_file(Local("big.bin"), (uint64_t(5) << 30) + 3);  // sparse
    // Sets nothing at all, which is still a valid call and answers with the data from before it.
    ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("big.bin"), std::nullopt, std::nullopt)), 0u);
    ASSERT_EQ(reply.U32(), 1u);
    EXPECT_EQ(reply.U64(), (uint64_t(5) << 30) + 3);
}

TEST_F(NfsAttributesTest, SetAttrOfARemovedItemAndOfAnUnknownHandleIsStale) {
    MakeFile("gone.txt");
    Bytes gone = HandleBelow("gone.txt");
    fs::remove(Local("gone.txt"));
    EXPECT_EQ(CallStatus(kSetAttr, SetAttrArgs(gone, 0644, std::nullopt)), 70u);
    // The two zeros say that there are no attributes from before or after the call, as there is no
    // object to read them from.
    EXPECT_EQ(reply.U32(), 0u);
    EXPECT_EQ(reply.U32(), 0u);
    // The right length but made up, so the refusal must come from not knowing the handle, not from
    // its size.
    Bytes unknown(64, 0xEE);
    EXPECT_EQ(CallStatus(kSetAttr, SetAttrArgs(unknown, 0644, std::nullopt)), 70u);
    EXPECT_EQ(reply.U32(), 0u);
    EXPECT_EQ(reply.U32(), 0u);
    EXPECT_EQ(reply.Remaining(), 0u);
}

}  // namespace

namespace {

// READDIRPLUS reads its entries' status from the listing; a client caches
// both, so they must agree to the nanosecond, the change time included.
TEST_F(NfsAttributesTest, ReadDirPlusAndGetAttrAgreeOnEveryTime) {
    MakeFile("f.txt", "abc");
    MakeFolder("d");
    // The file and the folder get different times, so that mixing up two entries shows. 100 ns is
    // the smallest step Windows keeps.
    SetExactTimes(Local("f.txt"), {1000000000, 123456700}, {1100000000, 987654300});
    SetExactTimes(Local("d"), {1000000001, 100}, {1100000001, 200});
    int seen = 0;
    for (const Entry& entry : ListAll(rootHandle, true)) {
        if (entry.name != "f.txt" && entry.name != "d") continue;
        ++seen;
        // Both are optional in a READDIRPLUS entry, and the comparison below needs both.
        ASSERT_TRUE(entry.attributes && entry.handle) << entry.name;
        const std::optional<Attributes> direct = GetAttr(*entry.handle);
        ASSERT_TRUE(direct) << entry.name;
        // Both answers are held against the file system's times, not just against each other, so
        // two equal but wrong answers do not pass.
        const NativeTimes own = TimesOf(Local(entry.name));
        for (const Attributes* a : {&*entry.attributes, &*direct}) {
            EXPECT_EQ(a->atime, uint32_t(own.access.seconds)) << entry.name;
            EXPECT_EQ(a->atimeNs, own.access.nanoseconds) << entry.name;
            EXPECT_EQ(a->mtime, uint32_t(own.write.seconds)) << entry.name;
            EXPECT_EQ(a->mtimeNs, own.write.nanoseconds) << entry.name;
            EXPECT_EQ(a->ctime, uint32_t(own.change.seconds)) << entry.name;
            EXPECT_EQ(a->ctimeNs, own.change.nanoseconds) << entry.name;
        }
    }
    // Without this count a listing that lacks both names would pass with nothing compared.
    EXPECT_EQ(seen, 2);
}

}  // namespace
