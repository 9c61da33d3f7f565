#include <chrono>
#include <thread>

#include "support/native_items.h"
#include "support/wine.h"
#include "unit/nfs_fixture.h"

namespace {
using namespace vantry;
using namespace vantry::test;

using NfsAttributesTest = NfsFixture;

int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool OwnerCanWrite(const fs::path& path) {
    return (fs::status(path).permissions() & fs::perms::owner_write) != fs::perms::none;
}

void MakeReadOnly(const fs::path& path) {
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

TEST_F(NfsAttributesTest, FolderFileReadOnlyFileAndLinkAreMappedFromTheirOwnStatus) {
    MakeFolder("dir");
    MakeFile("file.txt", "hello");
    MakeFile("ro.txt", "x");
    MakeReadOnly(Local("ro.txt"));
    const bool withLink = !RunningUnderWine();
    if (withLink) {
        ASSERT_TRUE(MakeSymlink(Local("file.txt"), Local("link"), false));
    }
    SetTimes(Local("file.txt"), 1000000000, 1200000000);
    if (withLink) SetTimes(Local("link"), 1300000000, 1400000000, false);

    std::optional<Attributes> dir = GetAttr(HandleBelow("dir"));
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->type, 2u);

    Bytes fileHandle = HandleBelow("file.txt");
    std::optional<Attributes> file = GetAttr(fileHandle);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->type, 1u);
    EXPECT_EQ(file->mode, 0777u);
    EXPECT_EQ(file->nlink, 1u);
    EXPECT_EQ(file->uid, 0u);
    EXPECT_EQ(file->gid, 0u);
    EXPECT_EQ(file->size, 5u);
    EXPECT_EQ(file->used, 5u);
    EXPECT_EQ(file->fsid, 7u);
    EXPECT_EQ(file->fileid, IdOf(fileHandle));
    EXPECT_EQ(file->atime, 1000000000u);
    EXPECT_EQ(file->mtime, 1200000000u);
    EXPECT_EQ(file->ctime, 1200000000u) << "ctime is the last-write time";
    EXPECT_EQ(file->atimeNs + file->mtimeNs + file->ctimeNs, 0u);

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
    EXPECT_EQ(link->size, Local("file.txt").string().size());  // Windows gives a link no size
#endif
}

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

TEST_F(NfsAttributesTest, RootReportsTheIdOfItsOwnHandleAndAFreshTreeIsNumberedInListingOrder) {
    MakeFile("a.txt");
    MakeFile("b.txt");
    MakeFolder("c");
    std::optional<Attributes> root = GetAttr(rootHandle);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->fileid, IdOf(rootHandle));

    const uint32_t next = files().NextFileId();
    std::vector<Entry> entries = ListAll(rootHandle);
    uint32_t expected = next;
    for (const Entry& entry : entries) {
        if (entry.name == "." || entry.name == "..") continue;
        EXPECT_EQ(entry.fileid, expected++) << entry.name;
    }
    EXPECT_EQ(expected, next + 3);
    EXPECT_EQ(files().NextFileId(), next + 3) << "no ids for the dot entries";
}

TEST_F(NfsAttributesTest, GetAttrAndAccessOfADeletedFileAreStale) {
    MakeFile("f.txt");
    Bytes handle = HandleBelow("f.txt");
    ASSERT_TRUE(GetAttr(handle));
    fs::remove(Local("f.txt"));
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(handle).bytes), 70u);
    EXPECT_EQ(reply.Remaining(), 0u);
    EXPECT_EQ(CallStatus(kAccess, WithHandle(handle).U32(0x3F).bytes), 70u);
    EXPECT_FALSE(ReadPostOpAttr(reply));
    EXPECT_EQ(reply.Remaining(), 0u);
}

TEST_F(NfsAttributesTest, AccessGrantsWhatIsAskedEvenOnAReadOnlyFile) {
    MakeFile("ro.txt");
    MakeReadOnly(Local("ro.txt"));
    Bytes handle = HandleBelow("ro.txt");
    for (uint32_t mask : {0x04u /* modify */, 0u, 0x3Fu}) {
        ASSERT_EQ(CallStatus(kAccess, WithHandle(handle).U32(mask).bytes), 0u);
        ASSERT_TRUE(ReadPostOpAttr(reply));
        EXPECT_EQ(reply.U32(), mask);
        EXPECT_EQ(reply.Remaining(), 0u);
    }
}

// sattr3 builders: mode / size / times, everything else not set.
// Client times (SET_TO_CLIENT_TIME) are atime 1000000005 and mtime 1100000007.
constexpr uint32_t kClientAtime = 1000000005, kClientMtime = 1100000007;
Bytes SetAttrArgs(const Bytes& handle, std::optional<uint32_t> mode, std::optional<uint64_t> size,
                  uint32_t atimeHow = 0, uint32_t mtimeHow = 0, std::optional<uint32_t> guardCtime = std::nullopt) {
    XdrWriter w = NfsFixture::WithHandle(handle);
    if (mode) w.U32(1).U32(*mode); else w.U32(0);
    w.U32(0).U32(0);
    if (size) w.U32(1).U64(*size); else w.U32(0);
    w.U32(atimeHow);
    if (atimeHow == 2) w.U32(kClientAtime).U32(0);
    w.U32(mtimeHow);
    if (mtimeHow == 2) w.U32(kClientMtime).U32(0);
    if (guardCtime) w.U32(1).U32(*guardCtime).U32(0); else w.U32(0);
    return w.bytes;
}

struct WccReply {
    std::optional<uint64_t> sizeBefore;
    std::optional<Attributes> after;
};
WccReply ReadWcc(XdrReader& reply) {
    WccReply wcc;
    if (reply.U32() == 1) {
        wcc.sizeBefore = reply.U64();
        reply.Fixed(16);
    }
    wcc.after = ReadPostOpAttr(reply);
    EXPECT_EQ(reply.Remaining(), 0u);
    return wcc;
}

TEST_F(NfsAttributesTest, SetAttrModeMakesTheItemReadOnlyExactlyWithoutTheOwnerWriteBit) {
    struct Case { bool startReadOnly; uint32_t mode; bool writable; };
    const Case cases[] = {
        {false, 0444, false}, {false, 0555, false}, {false, 0044, false}, {false, 0644, true},
        {true, 0644, true},   {true, 0200, true},   {true, 0444, false},  {false, 0777, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "f" + std::to_string(n++);
        MakeFile(name);
        if (c.startReadOnly) MakeReadOnly(Local(name));
        ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow(name), c.mode, std::nullopt)), 0u) << c.mode;
        WccReply wcc = ReadWcc(reply);
        EXPECT_EQ(OwnerCanWrite(Local(name)), c.writable) << std::oct << c.mode;
        ASSERT_TRUE(wcc.after);
        EXPECT_EQ(wcc.after->mode, c.writable ? 0777u : 0555u) << std::oct << c.mode;
        EXPECT_EQ(GetAttr(HandleBelow(name))->mode, c.writable ? 0777u : 0555u) << std::oct << c.mode;
    }
}

TEST_F(NfsAttributesTest, SetAttrSetsClientAndServerTimesOfFilesOnly) {
    MakeFile("f.txt");
    MakeFolder("d");
    SetTimes(Local("f.txt"), 1000, 2000);
    SetTimes(Local("d"), 1000, 2000);

    ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("f.txt"), std::nullopt, std::nullopt, 2, 2)), 0u);
    std::optional<Attributes> given = GetAttr(HandleBelow("f.txt"));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->atime, kClientAtime);
    EXPECT_EQ(given->mtime, kClientMtime);

    ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("f.txt"), std::nullopt, std::nullopt, 0, 2)), 0u);
    ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("f.txt"), std::nullopt, std::nullopt, 1, 0)), 0u);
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

    for (uint32_t how : {1u, 2u}) {
        ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("d"), std::nullopt, std::nullopt, how, how)), 0u);
        std::optional<Attributes> dir = GetAttr(HandleBelow("d"));
        ASSERT_TRUE(dir);
        EXPECT_EQ(dir->mtime, 2000u) << "folders keep their times";
        EXPECT_EQ(dir->atime, 1000u);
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
    for (const char* name : {"ro.txt", "d"}) {
        EXPECT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow(name), std::nullopt, 1)), 13u) << name;
        WccReply refused = ReadWcc(reply);
        ASSERT_TRUE(refused.after) << name;
        EXPECT_EQ(refused.after->size, *refused.sizeBefore) << name << ": nothing changed";
    }
    EXPECT_EQ(fs::file_size(Local("ro.txt")), 3u);

    // Write permission given and the size changed in one call, or the size
    // changed and write permission taken.
    ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("ro.txt"), 0644, 1)), 0u);
    EXPECT_EQ(fs::file_size(Local("ro.txt")), 1u);
    ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("ro.txt"), 0444, 0)), 0u);
    EXPECT_EQ(fs::file_size(Local("ro.txt")), 0u);
    EXPECT_FALSE(OwnerCanWrite(Local("ro.txt")));
}

TEST_F(NfsAttributesTest, SetAttrWithAGuardChangesOnlyTheObjectTheClientExpects) {
    MakeFile("f.txt", "0123456789");
    SetTimes(Local("f.txt"), 1000, 2000);
    EXPECT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("f.txt"), std::nullopt, 0, 0, 0, 1999)), 10002u);
    WccReply refused = ReadWcc(reply);
    ASSERT_TRUE(refused.after);
    EXPECT_EQ(refused.after->size, 10u) << "NOT_SYNC changes nothing";
    EXPECT_EQ(fs::file_size(Local("f.txt")), 10u);

    EXPECT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("f.txt"), std::nullopt, 0, 0, 0, 2000)), 0u)
        << "the ctime the client saw (the last-write time)";
    EXPECT_EQ(fs::file_size(Local("f.txt")), 0u);
}

TEST_F(NfsAttributesTest, SetAttrBeforeSizeIsTheFull64BitSize) {
    MakeFile("big.bin");
    fs::resize_file(Local("big.bin"), (uint64_t(5) << 30) + 3);  // sparse
    ASSERT_EQ(CallStatus(kSetAttr, SetAttrArgs(HandleBelow("big.bin"), std::nullopt, std::nullopt)), 0u);
    ASSERT_EQ(reply.U32(), 1u);
    EXPECT_EQ(reply.U64(), (uint64_t(5) << 30) + 3);
}

TEST_F(NfsAttributesTest, SetAttrOfAMissingItemIsNoEntAndOfAnUnknownHandleStale) {
    Bytes gone = HandleBelow("gone.txt");
    EXPECT_EQ(CallStatus(kSetAttr, SetAttrArgs(gone, 0644, std::nullopt)), 2u);
    EXPECT_EQ(reply.U32(), 0u);
    EXPECT_EQ(reply.U32(), 0u);
    Bytes unknown(64, 0xEE);
    EXPECT_EQ(CallStatus(kSetAttr, SetAttrArgs(unknown, 0644, std::nullopt)), 70u);
    EXPECT_EQ(reply.U32(), 0u);
    EXPECT_EQ(reply.U32(), 0u);
    EXPECT_EQ(reply.Remaining(), 0u);
}

}  // namespace
