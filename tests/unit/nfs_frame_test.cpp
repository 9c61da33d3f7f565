/*
 * Checks what surrounds the work of the NFS procedures: the result code given to the RPC layer,
 * the trace line, the decoding of arguments, the rules for file names and the error that replaces
 * a reply too large for its buffer. The fixture-based tests send XDR bytes through the procedure
 * handler and look at the reply and the captured output. The plain tests call the readers, the
 * name check and the status names directly and need no share. Trace lines are compared to the
 * exact space, so a change in their format shows up here.
 */
#include <regex>

#include "nfs/nfs_arguments.h"
#include "unit/nfs_fixture.h"

namespace {
using namespace vantry;
using namespace vantry::test;

using NfsFrameTest = NfsFixture;

// The procedures end at 21 (COMMIT), so 22 is the first number past the table. The trace then has
// no procedure name to print.
TEST_F(NfsFrameTest, ProcedureBeyondTheTableIsUnavailableWithItsTraceLine) {
    EXPECT_EQ(Call(22, {}), rpc::kCallProcUnavail);
    EXPECT_TRUE(std::regex_match(trace, std::regex(R"(\[\d\d:\d\d:\d\d\] NFS NOIMP\n)"))) << trace;
}

TEST_F(NfsFrameTest, NullWritesNothing) {
    EXPECT_EQ(Call(0, {}), rpc::kCallHandled);
    EXPECT_EQ(reply.Remaining(), 0u);
    EXPECT_TRUE(std::regex_match(trace, std::regex(R"(\[\d\d:\d\d:\d\d\] NFS NULL \n)"))) << trace;
}

// Two bytes cannot hold even the four-byte length of a handle. The failure text follows the
// procedure name with no space between, and the pattern depends on that.
TEST_F(NfsFrameTest, CutArgumentsGiveGarbageArgsWithTheUnknownFailureTrace) {
    const Bytes twoBytesOfLength = {0, 0};
    EXPECT_EQ(Call(kGetAttr, twoBytesOfLength), rpc::kCallGarbageArgs);
    EXPECT_TRUE(std::regex_match(
        trace, std::regex(R"(\[\d\d:\d\d:\d\d\] NFS GETATTRUnknown failure: Possible memory corruption \n)")))
        << trace;

    struct Case { uint32_t procedure; Bytes arguments; };
    // In these cases the bytes run out before the arguments are complete. The first announces a
    // 64-byte handle and brings 60; the WRITE of 5 bytes has all its data but lacks the 3 bytes
    // that pad it to 8.
    const Case cases[] = {
        {kGetAttr, XdrWriter().U32(64).Raw(rootHandle.data(), 60).bytes},       // handle cut short
        {kGetAttr, XdrWriter().U32(0xFFFFFFF0u).bytes},                         // length beyond the call
        {kLookup, WithHandle(rootHandle).U32(8).Raw("abc", 3).bytes},           // name cut short
        {kSetAttr, WithHandle(rootHandle).U32(1).bytes},                        // sattr3 cut short
        {kAccess, WithHandle(rootHandle).bytes},                                // no mask
        {kReadDir, WithHandle(rootHandle).U64(0).U64(0).bytes},                 // no count
        {kReadDirPlus, WithHandle(rootHandle).U64(0).U64(0).U32(1).bytes},      // no maxcount
        {kFsStat, {}},
        {kReadLink, XdrWriter().U32(64).bytes},                                 // no handle bytes
        {kSymlink, WithHandle(rootHandle).String("l").U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).bytes},  // no target
        {kRead, WithHandle(rootHandle).U64(0).bytes},                           // no count
        {kWrite, WithHandle(rootHandle).U64(0).U32(9).U32(0).U32(9).Raw("abcd", 4).bytes},  // data cut short
        {kWrite, WithHandle(rootHandle).U64(0).U32(5).U32(0).U32(5).Raw("abcde", 5).bytes},  // padding cut off
        {kCommit, WithHandle(rootHandle).U64(0).bytes},                         // no count
        {kCreate, WithHandle(rootHandle).String("new").bytes},                  // no createhow3
        {kCreate, WithHandle(rootHandle).String("new").U32(2).U32(1).bytes},    // verifier cut short
        {kRename, WithHandle(rootHandle).String("a").bytes},                    // no target
        {kLink, WithHandle(rootHandle).bytes},                                  // no link diropargs3
    };
    for (const Case& c : cases) EXPECT_EQ(Call(c.procedure, c.arguments), rpc::kCallGarbageArgs) << c.procedure;
    // symlink_status looks at the link itself. A plain exists would follow it and report a
    // dangling link as absent, hiding one that had been made.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Local("l")))) << "nothing is made from cut arguments";
}

// A success has no status name, which leaves the two spaces before the newline; a failure puts its
// name there, as in STALE.
TEST_F(NfsFrameTest, StatusNamesFollowTheHandlersTraces) {
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(rootHandle).bytes), 0u);
    EXPECT_TRUE(std::regex_match(trace, std::regex(R"(\[\d\d:\d\d:\d\d\] NFS GETATTR T:\\share  \n)"))) << trace;

    MakeFile("gone.txt");
    // The handle is taken before the file is removed, because HandleBelow reads the identity from
    // the item on disk.
    Bytes gone = HandleBelow("gone.txt");
    fs::remove(Local("gone.txt"));
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(gone).bytes), 70u);
    EXPECT_TRUE(std::regex_match(trace, std::regex(R"(.*GETATTR File handle is invalid  STALE\n)"))) << trace;

    // This handle has the full 64 bytes, so its length is acceptable and the answer is STALE, not
    // BADHANDLE.
    Bytes unknown(64, 0);
    unknown[0] = 200;
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(unknown).bytes), 70u);
    EXPECT_TRUE(std::regex_match(trace, std::regex(R"(.*GETATTR File handle is invalid  STALE\n)"))) << trace;
}

TEST(NfsStatusNames, KnownValuesHaveTheirNamesAndOthersNone) {
    struct Case { uint32_t value; const char* name; };
    const Case cases[] = {{1, "PERM"}, {2, "NOENT"}, {13, "ACCESS"}, {20, "NOTDIR"}, {22, "INVAL"},
                          {63, "NAMETOOLONG"}, {70, "STALE"}, {10001, "BADHANDLE"}, {10006, "SERVERFAULT"},
                          {10008, "JUKEBOX"}};
    for (const Case& c : cases) EXPECT_STREQ(nfs::NfsStatusName(c.value), c.name);
    // Zero is success and has no name, and a value outside the known ones gives a null pointer,
    // which callers must check before printing.
    for (uint32_t none : {0u, 3u, 10009u, 0xFFFFFFFFu}) EXPECT_EQ(nfs::NfsStatusName(none), nullptr) << none;
}

// The string constructor repeats only a single char, while the characters used below take two to
// four bytes each.
std::string Repeated(const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

TEST(NfsFileNames, OneNameOnlyAndAtMost255Utf16Units) {
    struct Case { std::string name; uint32_t status; };
    const std::string eAcute = "\xC3\xA9", euro = "\xE2\x82\xAC", clef = "\xF0\x9D\x84\x9E";  // 1, 1, 2 units
    // The limit is 255 units: 254 euro signs and xy make 256 and fail, while 127 clefs of two
    // units and an x make 255 and pass.
    const Case cases[] = {
        {"a", 0}, {std::string(255, 'x'), 0}, {"..x", 0}, {"", 22}, {"a/b", 22}, {"a\\b", 22},
        {std::string("a\0b", 3), 22}, {"../etc", 22}, {std::string(256, 'x'), 63},
        // Windows counts UTF-16 units, not bytes: 510 and 765 bytes pass whole.
        {Repeated(eAcute, 255), 0}, {Repeated(eAcute, 256), 63}, {Repeated(euro, 255), 0},
        {Repeated(euro, 254) + "xy", 63},
        // A character beyond the Basic Multilingual Plane is a surrogate pair.
        {Repeated(clef, 127) + "x", 0}, {Repeated(clef, 128), 63},
        // Stray continuation bytes count nothing, but never carry a name past 765 bytes.
        {std::string(766, '\x80'), 63},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nfs::CheckFileName(c.name), c.status) << c.name.size() << " bytes: " << c.name;
}

TEST(NfsArgumentReaders, OpaqueLengthIsCheckedBeforeAllocationAndPaddingIsSkipped) {
    net::RecordBuffers stream;
    // Each load overwrites the input from its start and sets the read position back to 0, so the
    // cases do not depend on one another.
    auto load = [&](const Bytes& bytes) {
        std::memcpy(stream.InputBuffer(), bytes.data(), bytes.size());
        stream.SetInput(0, uint32_t(bytes.size()));
    };
    nfs::Filename3 name;
    // The five letters are padded to eight bytes. A reader that stopped after the fifth would take
    // the padding as part of the next number and not see 7.
    load(XdrWriter().String("abcde").U32(7).bytes);
    nfs::ReadOpaque(stream, &name);
    EXPECT_EQ(name.Text(), "abcde");
    EXPECT_EQ(nfs::ReadUInt32(stream), 7u) << "padding skipped";

    // The length claims almost 2 GiB with nothing behind it, so it has to be compared with the
    // bytes left before it is used.
    load(XdrWriter().U32(0x7FFFFFFF).bytes);
    EXPECT_THROW(nfs::ReadOpaque(stream, &name), nfs::DecodeFailure);
    load(XdrWriter().U32(5).Raw("abcde", 5).bytes);  // padding missing
    EXPECT_THROW(nfs::ReadOpaque(stream, &name), nfs::DecodeFailure);
}

// A reply that does not fit the output is replaced by the procedure's error
// reply: status and absent attributes, which always fit.
TEST_F(NfsFrameTest, AReplyThatDoesNotFitBecomesAnErrorThatFits) {
    // Eight files with names of 200 letters, together with the two dot entries, give the ten
    // entries expected of the full listing at the end.
    for (int i = 0; i < 8; ++i) MakeFile(std::string(200, char('a' + i)));
    struct Case { uint32_t procedure; Bytes arguments; uint32_t capacity; uint32_t status; uint32_t absentWords; };
    // A GETATTR reply takes 88 bytes, 4 of status and 84 of attributes, against a capacity of 40.
    // A LOOKUP needs 160 with its handle and the child's attributes, before the folder's, against
    // 120.
    const Case cases[] = {
        // TOOSMALL, no dir attributes: not even they fit (with more room a
        // page holds what fits, see the lookup cases).
        {kReadDir, ReadDirArgs(rootHandle, 0), 60, 10005, 1},
        {kReadDirPlus, ReadDirArgs(rootHandle, 0, 0, true), 60, 10005, 1},
        {kGetAttr, WithHandle(rootHandle).bytes, 40, 5, 0},                  // IO, status only
        {kLookup, LookupArgs(rootHandle, std::string(200, 'a')), 120, 5, 1},
        {kSetAttr, WithHandle(rootHandle).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0).bytes, 60, 5, 2},
    };
    for (const Case& c : cases) {
        net::RecordBuffers small(c.capacity);
        std::memcpy(small.InputBuffer(), c.arguments.data(), c.arguments.size());
        small.SetInput(0, uint32_t(c.arguments.size()));
        testing::internal::CaptureStdout();
        ASSERT_EQ(cmd().HandleCall(small, small, rpc::CallInfo{3, c.procedure, "127.0.0.1"}), rpc::kCallHandled);
        const std::string line = testing::internal::GetCapturedStdout();
        EXPECT_FALSE(small.Overflowed()) << c.procedure;
        XdrReader out(Bytes(small.OutputData(), small.OutputData() + small.OutputLength()));
        EXPECT_EQ(out.U32(), c.status) << c.procedure;
        // Each zero word is a flag saying that attributes are absent. SETATTR has two, for the
        // state before and the state after.
        for (uint32_t i = 0; i < c.absentWords; ++i) EXPECT_EQ(out.U32(), 0u) << c.procedure;
        EXPECT_EQ(out.Remaining(), 0u) << c.procedure;
        EXPECT_NE(line.find(c.status == 5 ? " IO\n" : " TOOSMALL\n"), std::string::npos) << line;
    }
    // With room enough the same listing is whole.
    EXPECT_EQ(DoReadDir(rootHandle, 0, true).entries.size(), 10u);
}

TEST(NfsArgumentReaders, Sattr3ReadsOnlyWhatItsDiscriminantsAnnounce) {
    net::RecordBuffers stream;
    // The value words follow only a discriminant that announces them. If the unknown 7 took a
    // word, it would swallow the 1 of the size field and shift all that comes after.
    Bytes bytes = XdrWriter()
                      .U32(1).U32(0444)          // mode
                      .U32(0)                    // uid not set
                      .U32(7)                    // gid: unknown discriminant, not set
                      .U32(1).U64(1ull << 40)    // size
                      .U32(1)                    // atime: server time
                      .U32(2).U32(1234).U32(5)   // mtime: client time
                      .U32(99)
                      .bytes;
    std::memcpy(stream.InputBuffer(), bytes.data(), bytes.size());
    stream.SetInput(0, uint32_t(bytes.size()));
    nfs::Sattr3 s = nfs::ReadSattr3(stream);
    EXPECT_TRUE(s.setMode);
    EXPECT_EQ(s.mode, 0444u);
    EXPECT_FALSE(s.setUid);
    EXPECT_FALSE(s.setGid);
    EXPECT_TRUE(s.setSize);
    // The size lies above 32 bits, so reading it as a single word would lose it.
    EXPECT_EQ(s.size, 1ull << 40);
    EXPECT_EQ(s.atime.mode, nfs::SetTime::kServerTime);
    EXPECT_EQ(s.mtime.mode, nfs::SetTime::kClientTime);
    EXPECT_EQ(s.mtime.seconds, 1234u);
    // The 99 stands directly behind the structure; reading it here proves that neither too few nor
    // too many words were taken.
    EXPECT_EQ(nfs::ReadUInt32(stream), 99u);
}

}  // namespace
