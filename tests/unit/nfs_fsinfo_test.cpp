#include "unit/nfs_fixture.h"

namespace {
using namespace vantry;
using namespace vantry::test;

using NfsFsInfoTest = NfsFixture;

TEST_F(NfsFsInfoTest, FsInfoReportsTheServersConstants) {
    ASSERT_EQ(CallStatus(kFsInfo, WithHandle(rootHandle).bytes), 0u);
    ASSERT_TRUE(ReadPostOpAttr(reply));
    for (uint32_t expected : {65536u, 32768u, 4096u, 65536u, 32768u, 4096u, 8192u}) EXPECT_EQ(reply.U32(), expected);
    EXPECT_EQ(reply.U64(), 0x7FFFFFFFFFFFFFFFull);
    EXPECT_EQ(reply.U32(), 1u);
    EXPECT_EQ(reply.U32(), 0u);
    EXPECT_EQ(reply.U32(), 19u);
    EXPECT_EQ(reply.Remaining(), 0u);
}

TEST_F(NfsFsInfoTest, PathConfReportsNameAndLinkLimits) {
    MakeFile("f.txt");
    ASSERT_EQ(CallStatus(kPathConf, WithHandle(HandleBelow("f.txt")).bytes), 0u);
    ASSERT_TRUE(ReadPostOpAttr(reply));
    for (uint32_t expected : {1023u, 255u, 1u, 1u, 1u, 1u}) EXPECT_EQ(reply.U32(), expected);
    EXPECT_EQ(reply.Remaining(), 0u);
}

TEST_F(NfsFsInfoTest, FsStatAnswersForFoldersAndIsIoForAFile) {
    ASSERT_EQ(CallStatus(kFsStat, WithHandle(rootHandle).bytes), 0u);
    ASSERT_EQ(reply.bytes.size(), 4u + 4 + 84 + 52);
    ASSERT_TRUE(ReadPostOpAttr(reply));
    const fs::space_info space = fs::space(Local());
    const uint64_t total = reply.U64(), forCaller = reply.U64(), free = reply.U64();
    EXPECT_EQ(total, space.capacity);
    EXPECT_NEAR(double(forCaller), double(space.available), 64.0 * 1024 * 1024);
    EXPECT_GE(free, forCaller);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reply.U64(), free) << "tfiles, ffiles and afiles repeat abytes";
    EXPECT_EQ(reply.U32(), 0u);

    MakeFile("f.txt", "abc");
    ASSERT_EQ(CallStatus(kFsStat, WithHandle(HandleBelow("f.txt")).bytes), 5u);
    std::optional<Attributes> file = ReadPostOpAttr(reply);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->size, 3u);
    EXPECT_EQ(reply.Remaining(), 0u);
}

TEST_F(NfsFsInfoTest, MissingObjectsAreNoEntAndUnknownHandlesStaleInAllThree) {
    Bytes gone = HandleBelow("gone");
    Bytes unknown(64, 0x55);
    for (uint32_t procedure : {kFsStat, kFsInfo, kPathConf}) {
        EXPECT_EQ(CallStatus(procedure, WithHandle(gone).bytes), 2u) << procedure;
        EXPECT_EQ(reply.U32(), 0u);
        EXPECT_EQ(reply.Remaining(), 0u);
        EXPECT_EQ(CallStatus(procedure, WithHandle(unknown).bytes), 70u) << procedure;
        EXPECT_EQ(reply.U32(), 0u);
        EXPECT_EQ(reply.Remaining(), 0u);
    }
}

}  // namespace
