// FSSTAT, FSINFO and PATHCONF checked against what they describe: the
// volume's own figures, the transfer sizes READ and WRITE really serve, and
// the file system's name and link limits.
#include "support/native_items.h"
#include "unit/nfs_fixture.h"

#ifndef _WIN32
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace {
using namespace vantry;
using namespace vantry::test;

using NfsFsInfoTest = NfsFixture;

// The fields stand in the order of the reply, which the test relies on when it fills them one
// after another.
struct FsInfo {
    uint32_t rtmax = 0, rtpref = 0, rtmult = 0, wtmax = 0, wtpref = 0, wtmult = 0, dtpref = 0;
    uint64_t maxfilesize = 0;
    uint32_t deltaSeconds = 0, deltaNanoseconds = 0, properties = 0;
};

// The sizes are first read from FSINFO and then tried out with a real READ and WRITE, so the test
// follows the server's figures and holds no sizes of its own.
TEST_F(NfsFsInfoTest, FsInfoTransferSizesAreWhatReadAndWriteServe) {
    ASSERT_EQ(CallStatus(kFsInfo, WithHandle(rootHandle).bytes), 0u);
    ASSERT_TRUE(ReadPostOpAttr(reply));
    FsInfo info;
    for (uint32_t* field : {&info.rtmax, &info.rtpref, &info.rtmult, &info.wtmax, &info.wtpref, &info.wtmult,
                            &info.dtpref})
        *field = reply.U32();
    info.maxfilesize = reply.U64();
    // The comma operator evaluates from left to right, which keeps these reads in the order of the
    // reply.
    info.deltaSeconds = reply.U32(), info.deltaNanoseconds = reply.U32(), info.properties = reply.U32();
    EXPECT_EQ(reply.Remaining(), 0u);
    EXPECT_LE(info.rtpref, info.rtmax);
    EXPECT_LE(info.wtpref, info.wtmax);

    // A READ of rtmax bytes is served whole.
    std::string content(size_t(info.rtmax) + 10, '\0');
    // The pattern repeats only every 251 bytes, so a block read from an offset wrong by a power of
    // two does not match. The ten bytes beyond rtmax keep the READ from reaching the end of the
    // file.
    for (size_t i = 0; i < content.size(); ++i) content[i] = char(i * 13 % 251);
    MakeFile("big.bin", content);
    ASSERT_EQ(CallStatus(kRead, WithHandle(HandleBelow("big.bin")).U64(0).U32(info.rtmax).bytes), 0u);
    ASSERT_TRUE(ReadPostOpAttr(reply));
    EXPECT_EQ(reply.U32(), info.rtmax);
    EXPECT_EQ(reply.U32(), 0u) << "not at the end";
    EXPECT_EQ(reply.Opaque(), Bytes(content.begin(), content.begin() + info.rtmax));

    // A WRITE above wtmax writes wtmax bytes and says so.
    MakeFile("out.bin");
    const std::string data(size_t(info.wtmax) + 100, 'w');
    ASSERT_EQ(CallStatus(kWrite, WithHandle(HandleBelow("out.bin")).U64(0).U32(uint32_t(data.size())).U32(2)
                                     .String(data).bytes),
              0u) << trace;
    // The attributes from before the write are optional. When the flag is 1, their 24 bytes (size,
    // mtime and ctime) are skipped to reach those from after it.
    if (reply.U32() == 1) reply.Fixed(24);
    ASSERT_TRUE(ReadPostOpAttr(reply));
    EXPECT_EQ(reply.U32(), info.wtmax) << "the count written";
    // The size on disk confirms the count in the reply: the 100 bytes above wtmax were not
    // written.
    EXPECT_EQ(fs::file_size(Local("out.bin")), info.wtmax);

    // Times are kept to the nanosecond (Windows: 100 ns), finer than time_delta says.
    EXPECT_EQ(info.deltaSeconds, 0u);
    EXPECT_LE(info.deltaNanoseconds, 100u);
    // The fraction 123456700 is a multiple of 100 ns, so the coarser Windows clock can hold it
    // exactly as well.
    SetExactTimes(Local("out.bin"), {1000000000, 100}, {1000000000, 123456700});
    std::optional<Attributes> attributes = GetAttr(HandleBelow("out.bin"));
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->mtimeNs, 123456700u);
}

TEST_F(NfsFsInfoTest, PathConfReportsTheFileSystemsLimits) {
    MakeFile("f.txt");
    MakeFolder("d");
    // A file and a folder must report the same limits; on other systems than Windows both are
    // compared with what pathconf says of the folder d.
    for (const char* name : {"f.txt", "d"}) {
        ASSERT_EQ(CallStatus(kPathConf, WithHandle(HandleBelow(name)).bytes), 0u) << name;
        ASSERT_TRUE(ReadPostOpAttr(reply));
        // Each declarator is evaluated completely before the next, so the six words are read in
        // the order of the reply.
        const uint32_t linkmax = reply.U32(), nameMax = reply.U32(), noTrunc = reply.U32(),
                       chownRestricted = reply.U32(), caseInsensitive = reply.U32(), casePreserving = reply.U32();
        EXPECT_EQ(reply.Remaining(), 0u);
#ifdef _WIN32
        EXPECT_EQ(linkmax, 1023u) << "NTFS";
        EXPECT_EQ(nameMax, 255u);
        EXPECT_EQ(caseInsensitive, 1u);
#else
        const long systemLinks = pathconf(Local("d").c_str(), _PC_LINK_MAX);
        const long systemName = pathconf(Local("d").c_str(), _PC_NAME_MAX);
        EXPECT_EQ(linkmax, systemLinks < 0 ? 0xFFFFFFFFu : uint32_t(systemLinks)) << name;
        // A negative result from pathconf is taken as no limit and becomes 0xFFFFFFFF. The name
        // length is then capped at 255, the most the server's own name check accepts.
        EXPECT_EQ(nameMax, std::min<uint32_t>(systemName < 0 ? 0xFFFFFFFFu : uint32_t(systemName), 255u)) << name;
        EXPECT_EQ(caseInsensitive, 0u) << "names differ in letter case here";
#endif
        EXPECT_EQ(noTrunc, 1u);
        EXPECT_EQ(chownRestricted, 1u);
        EXPECT_EQ(casePreserving, 1u);
    }
}

// Six 64-bit counts and one 32-bit word, in the order of the reply.
struct FsStat {
    uint64_t tbytes = 0, fbytes = 0, abytes = 0, tfiles = 0, ffiles = 0, afiles = 0;
    uint32_t invarsec = 0;
};

TEST_F(NfsFsInfoTest, FsStatReportsTheVolumeOfAnyObjectInItsFields) {
    MakeFile("f.txt", "abc");
    for (const Bytes& handle : {rootHandle, HandleBelow("f.txt")}) {
        ASSERT_EQ(CallStatus(kFsStat, WithHandle(handle).bytes), 0u);
        // The whole reply is 144 bytes: status, attribute flag, 84 bytes of attributes and 52 of
        // figures, which are six counts of 8 bytes and one word of 4.
        ASSERT_EQ(reply.bytes.size(), 4u + 4 + 84 + 52);
        ASSERT_TRUE(ReadPostOpAttr(reply));
        FsStat got;
        for (uint64_t* field : {&got.tbytes, &got.fbytes, &got.abytes, &got.tfiles, &got.ffiles, &got.afiles})
            *field = reply.U64();
        got.invarsec = reply.U32();
        EXPECT_EQ(got.invarsec, 0u);
        EXPECT_GE(got.fbytes, got.abytes) << "all free bytes, then those free to this user";
        EXPECT_GE(got.ffiles, got.afiles);
        EXPECT_LE(got.ffiles, got.tfiles);
        // The figures are read at two different moments, so free space is compared within 64 MiB
        // and free file counts within 10000; totals must match exactly.
        constexpr double kSlack = 64.0 * 1024 * 1024;  // other programs use the disk meanwhile
#ifdef _WIN32
        const fs::space_info space = fs::space(Local());
        EXPECT_EQ(got.tbytes, space.capacity);
        EXPECT_NEAR(double(got.fbytes), double(space.free), kSlack);
        EXPECT_NEAR(double(got.abytes), double(space.available), kSlack);
        // The count is capped at 32 bits, which takes effect from 4 TiB on. A volume of 1 GiB
        // gives 1048576.
        EXPECT_EQ(got.tfiles, std::min<uint64_t>(got.tbytes / 1024, 0xFFFFFFFFu)) << "one 1 KiB record a file";
        EXPECT_EQ(got.ffiles, std::min<uint64_t>(got.fbytes / 1024, 0xFFFFFFFFu));
        EXPECT_EQ(got.afiles, std::min<uint64_t>(got.abytes / 1024, 0xFFFFFFFFu));
#else
        struct statvfs volume {};
        ASSERT_EQ(statvfs(Local().c_str(), &volume), 0);
        // f_blocks counts in units of f_frsize, the fragment size, and the cast widens the product
        // to 64 bits before it is multiplied.
        EXPECT_EQ(got.tbytes, uint64_t(volume.f_blocks) * volume.f_frsize);
        EXPECT_NEAR(double(got.fbytes), double(uint64_t(volume.f_bfree) * volume.f_frsize), kSlack);
        EXPECT_NEAR(double(got.abytes), double(uint64_t(volume.f_bavail) * volume.f_frsize), kSlack);
        EXPECT_EQ(got.tfiles, uint64_t(volume.f_files));
        EXPECT_NEAR(double(got.ffiles), double(volume.f_ffree), 10000.0);
        EXPECT_NEAR(double(got.afiles), double(volume.f_favail), 10000.0);
#endif
    }
}

TEST_F(NfsFsInfoTest, RemovedObjectsAndUnknownHandlesAreStaleInAllThree) {
    MakeFolder("gone");
    // The handle has to be made while the folder exists, since its identity is read from disk.
    Bytes gone = HandleBelow("gone");
    fs::remove(Local("gone"));
    Bytes unknown(64, 0x55);
    for (uint32_t procedure : {kFsStat, kFsInfo, kPathConf}) {
        EXPECT_EQ(CallStatus(procedure, WithHandle(gone).bytes), 70u) << procedure;
        // After the status comes a single zero word, the flag for absent attributes, and then
        // nothing.
        EXPECT_EQ(reply.U32(), 0u);
        EXPECT_EQ(reply.Remaining(), 0u);
        EXPECT_EQ(CallStatus(procedure, WithHandle(unknown).bytes), 70u) << procedure;
        EXPECT_EQ(reply.U32(), 0u);
        EXPECT_EQ(reply.Remaining(), 0u);
    }
}

}  // namespace
