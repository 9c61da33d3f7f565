/*
 * Drives the MOUNT program with hand-encoded calls and checks what comes back and what is left
 * behind: reply words, events, the count of recorded mounts and the file handle table. A call goes
 * through the fixture's Call, which encodes into one shared pair of buffers and leaves the reply
 * in a reader, so tests take its fields in wire order and before the next call replaces them.
 * Events arrive through a plain function and gather in a global list that the set-up empties.
 * Which paths exist is decided by a fake, so no real folder is touched.
 */
#include "share/mount_program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "net/record_buffers.h"
#include "support/rpc_client.h"

namespace {
using namespace vantry;

// Holds its own copies of the texts, because the hook is handed bare character pointers and the
// tests read the events after the call has returned.
struct Event {
    std::string address, point;
    share::MountEvent kind;
    bool callerUnverified = false;
};
std::vector<Event> gEvents;
// The hook takes no context argument, so the events can reach a test only through the global list.
void RecordEvent(const char* address, const char* point, share::MountEvent kind, bool callerUnverified) {
    gEvents.push_back({address, point, kind, callerUnverified});
}

// Resolved paths that exist; anything else is missing.
struct FakeTargets final : share::IMountTargets {
    share::MountTarget Examine(const std::string& path, platform::ItemIdentity* identity) const override {
        // A missing path leaves the caller's identity untouched, and a caller that needs none
        // passes null.
        if (existing.count(path) == 0) return share::MountTarget::kMissing;
        if (identity != nullptr) *identity = IdentityOf(path);
        return share::MountTarget::kExists;
    }
    // One made-up identity per path.
    static platform::ItemIdentity IdentityOf(const std::string& path) {
        platform::ItemIdentity identity;
        identity.volume = 7;
        // Hashing the path gives the same identity each time within a run, which lets a test look
        // up the handle the program stored. The lowest bit is set so that the number is not zero,
        // whatever the hash.
        identity.fileLow = std::hash<std::string>{}(path) | 1;
        return identity;
    }
    std::set<std::string> existing{"\\share", "\\\\?\\C:\\docs", "\\\\?\\C:\\docs\\doc.txt",
                                   "\\share\\a\"b"};
};

class MountProgramTest : public ::testing::Test {
protected:
    // Two exports that overlap: the empty key stands for the alias "/" and takes in every path,
    // while "/share/doc.txt" is a longer key below it. Tests that need other exports clear these
    // first.
    void SetUp() override {
        gEvents.clear();
        mount.SetMountHook(RecordEvent);
        mount.SetTargets(&targets);
        mount.Exports().Insert("", "\\share");
        mount.Exports().Insert("/share/doc.txt", "\\\\?\\C:\\docs\\doc.txt");
    }
    // Runs one procedure; the results are left in `results`.
    int32_t Call(uint32_t procedure, uint32_t version, const std::vector<uint8_t>& arguments = {},
                 const char* client = "10.0.0.2", bool callerUnverified = false) {
        std::copy(arguments.begin(), arguments.end(), stream.InputBuffer());  // no memcpy from an empty vector's null data
        stream.SetInput(0, uint32_t(arguments.size()));
        // The buffers serve all calls of a test, so the output is emptied before each one and the
        // results hold the latest reply alone.
        stream.ResetOutput();
        int32_t r = mount.HandleCall(stream, stream, rpc::CallInfo{version, procedure, client, callerUnverified});
        results = test::XdrReader(std::vector<uint8_t>(stream.OutputData(), stream.OutputData() + stream.OutputLength()));
        return r;
    }
    // An XDR string is a 4-byte length, the bytes and zeros up to a multiple of 4: "/" becomes 0 0
    // 0 1 '/' 0 0 0, 8 bytes.
    static std::vector<uint8_t> Path(const std::string& p) { return test::XdrWriter().String(p).bytes; }

    // The order of these members matters: the mount program is built on the handle table and is
    // given a pointer to the targets, so both are declared before it and destroyed after it.
    FakeTargets targets;
    nfs::FileHandleTable files;
    share::MountProgram mount{files};
    net::RecordBuffers stream;
    test::XdrReader results{{}};
};

// A client that cannot send MOUNT inside TLS may mount and unmount in
// clear, nothing more; its events say that nothing showed who it is.
TEST_F(MountProgramTest, InClearOnlyNullMntAndUmntAreServedAndTheirEventsSaySo) {
    std::vector<uint32_t> served;
    for (uint32_t procedure = 0; procedure <= 6; ++procedure)
        if (mount.ServedInClear(rpc::CallInfo{3, procedure})) served.push_back(procedure);
    EXPECT_EQ(served, (std::vector<uint32_t>{0, 1, 3})) << "NULL, MNT, UMNT";

    ASSERT_EQ(Call(1, 3, Path("/"), "10.0.0.2", true), rpc::kCallHandled);
    ASSERT_EQ(Call(3, 3, Path("/"), "10.0.0.2", true), rpc::kCallHandled);
    ASSERT_EQ(Call(1, 3, Path("/"), "10.0.0.3"), rpc::kCallHandled);
    ASSERT_EQ(gEvents.size(), 3u);
    EXPECT_TRUE(gEvents[0].callerUnverified && gEvents[0].kind == share::MountEvent::kMount);
    EXPECT_TRUE(gEvents[1].callerUnverified && gEvents[1].kind == share::MountEvent::kUmount);
    EXPECT_FALSE(gEvents[2].callerUnverified);
}

// A MNT whose reply could not be sent is refused before it is recorded:
// no event, no entry in the mount list, no handle stored.
TEST_F(MountProgramTest, MntWithoutRoomForItsReplyMountsNothing) {
    // A version 3 reply to MNT takes 76 bytes: status 4, handle length 4, handle 64 and flavour
    // count 4. The argument of 8 bytes fits in here, the reply does not.
    net::RecordBuffers cramped(40);
    const std::vector<uint8_t> arguments = Path("/");
    std::memcpy(cramped.InputBuffer(), arguments.data(), arguments.size());
    cramped.SetInput(0, uint32_t(arguments.size()));
    EXPECT_EQ(mount.HandleCall(cramped, cramped, rpc::CallInfo{3, 1, "10.0.0.2"}), rpc::kCallSystemError);
    EXPECT_TRUE(gEvents.empty());
    EXPECT_EQ(mount.MountedCount(), 0u);
    EXPECT_EQ(files.NextFileId(), 0u);
    // With room, the same call mounts.
    ASSERT_EQ(Call(1, 3, Path("/")), rpc::kCallHandled);
    EXPECT_EQ(results.U32(), 0u);
    EXPECT_EQ(gEvents.size(), 1u);
    EXPECT_EQ(mount.MountedCount(), 1u);
}

TEST_F(MountProgramTest, MntOfTheAliasGivesTheRootHandleInEachVersionsShape) {
    ASSERT_EQ(Call(1, 3, Path("/")), rpc::kCallHandled);
    EXPECT_EQ(results.U32(), 0u);
    EXPECT_EQ(results.U32(), 64u);
    std::vector<uint8_t> handle = results.Fixed(64);
    // Asked with the identity the fake gives for this path, the table yields the handle that the
    // reply must have carried.
    const std::optional<nfs::FileHandle> stored = files.GetFileId("\\share", FakeTargets::IdentityOf("\\share"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(handle, std::vector<uint8_t>(stored->bytes, stored->bytes + 64));
    EXPECT_EQ(results.U32(), 0u) << "empty flavour list";
    EXPECT_EQ(results.Remaining(), 0u);

    ASSERT_EQ(Call(1, 1, Path("/")), rpc::kCallHandled);
    EXPECT_EQ(results.U32(), 0u);
    EXPECT_EQ(results.Fixed(32), std::vector<uint8_t>(handle.begin(), handle.begin() + 32))
        << "the identity and the check value lie in the first 32 bytes";
    EXPECT_EQ(results.Remaining(), 0u) << "version 1: 32 bytes, no length";
    EXPECT_EQ(mount.MountedCount(), 2u) << "the same client is recorded again";
    ASSERT_EQ(gEvents.size(), 2u);
    EXPECT_EQ(gEvents[0].point, "\\share");
    EXPECT_EQ(gEvents[0].kind, share::MountEvent::kMount);
}

// Under the empty key alone, "/share/doc.txt" would become "\share\share\doc.txt", which the fake
// does not know. "/a"b" matches just the empty key and so lands below "\share".
TEST_F(MountProgramTest, MntEventsNameTheResolvedPath) {
    struct Case { const char* request; const char* point; };
    const Case cases[] = {
        // A shared item's own key wins over the empty key of the alias above it.
        {"/share/doc.txt", "\\\\?\\C:\\docs\\doc.txt"},
        // The host events escape their texts, so a quote needs no refusal.
        {"/a\"b", "\\share\\a\"b"},
    };
    for (const Case& c : cases) {
        gEvents.clear();
        ASSERT_EQ(Call(1, 3, Path(c.request)), rpc::kCallHandled);
        EXPECT_EQ(results.U32(), 0u) << c.request;
        ASSERT_EQ(gEvents.size(), 1u) << c.request;
        EXPECT_EQ(gEvents[0].point, c.point);
    }
}

TEST_F(MountProgramTest, RefusedRequestsStoreNothingSendNoEventAndRecordNothing) {
    struct Case { const char* what; std::vector<uint8_t> argument; uint32_t status; };
    // The explicit length keeps the NUL: 14 characters of path, the NUL and two more. Built from
    // the literal alone, the string would end at the NUL and name an item that can be mounted.
    std::vector<uint8_t> nul = test::XdrWriter().String(std::string("/share/doc.txt\0/..", 17)).bytes;
    // The statuses are those of the MOUNT protocol: 2 no such entry, 13 access denied, 63 name too
    // long. The long path is "/" and 1024 letters, one byte over the limit of 1024. The cut
    // argument announces 40 bytes and brings 4.
    const Case cases[] = {
        {"step out", Path("/../../etc"), 13},
        {"step out below", Path("/a/../.."), 13},
        {"dot", Path("/./x"), 13},
        {"missing", Path("/no/such/item"), 2},
        {"missing file beside an item", Path("/share/doc.txt.bak"), 2},
        {"NUL inside", nul, 13},
        {"1025 bytes", Path("/" + std::string(1024, 'a')), 63},
        {"cut argument", {0, 0, 0, 40, '/', 'a', 0, 0}, 13},
    };
    const uint32_t nextId = files.NextFileId();
    for (const Case& c : cases) {
        // A refusal is still a handled call: the status word carries it and nothing follows that
        // word.
        ASSERT_EQ(Call(1, 3, c.argument), rpc::kCallHandled);
        EXPECT_EQ(results.U32(), c.status) << c.what;
        EXPECT_EQ(results.Remaining(), 0u) << c.what;
    }
    mount.Exports().Clear();
    // Without the empty key, "/elsewhere" falls under no export and gives 13. Above,
    // "/no/such/item" fell under the alias but did not exist, which gives 2.
    mount.Exports().Insert("/docs", "\\\\?\\C:\\docs");
    ASSERT_EQ(Call(1, 3, Path("/elsewhere")), rpc::kCallHandled);
    EXPECT_EQ(results.U32(), 13u);
    EXPECT_TRUE(gEvents.empty());
    EXPECT_EQ(mount.MountedCount(), 0u);
    EXPECT_EQ(files.NextFileId(), nextId) << "no id for a path that names nothing";
}

TEST_F(MountProgramTest, WithoutTargetsNothingCanBeMounted) {
    mount.SetTargets(nullptr);
    ASSERT_EQ(Call(1, 3, Path("/")), rpc::kCallHandled);
    EXPECT_EQ(results.U32(), 2u);
    EXPECT_TRUE(gEvents.empty());
}

// The same client and path are recorded once per MNT, and each UMNT takes back one record. The
// fifth call finds none left.
TEST_F(MountProgramTest, TwoMountsAndTwoUnmountsSendTwoEventsEach) {
    Call(1, 3, Path("/"));
    Call(1, 3, Path("/"));
    Call(3, 3, Path("/"));
    Call(3, 3, Path("/"));
    EXPECT_EQ(results.Remaining(), 0u) << "UMNT has an empty body";
    Call(3, 3, Path("/"));  // nothing recorded any more: no event
    ASSERT_EQ(gEvents.size(), 4u);
    EXPECT_EQ(gEvents[2].kind, share::MountEvent::kUmount);
    EXPECT_EQ(gEvents[3].point, "\\share");
    EXPECT_EQ(mount.MountedCount(), 0u);
}

TEST_F(MountProgramTest, UmntReportsThePathOfItsOwnArgument) {
    mount.Exports().Clear();
    mount.Exports().Insert("/docs", "\\\\?\\C:\\docs");
    Call(1, 3, Path("/docs"));
    // The client has one mount on record, so this UMNT is announced although its path is not the
    // one mounted.
    Call(3, 3, Path("/c/other/place"));
    ASSERT_EQ(gEvents.size(), 2u);
    EXPECT_EQ(gEvents[1].point, "c:\\other\\place") << "unresolved: the drive form of the request";
    Call(3, 3, Path("/docs"), "10.9.9.9");
    EXPECT_EQ(gEvents.size(), 2u) << "a client with no recorded mount sends nothing";
}

TEST_F(MountProgramTest, UmntOfAFaultyArgumentUndoesNothing) {
    Call(1, 3, Path("/"));
    // Neither argument, one with a NUL and one of 1025 bytes, may use up the record. The proper
    // UMNT at the end still finds it.
    Call(3, 3, test::XdrWriter().String(std::string("/\0x", 3)).bytes);
    Call(3, 3, Path("/" + std::string(1024, 'a')));
    EXPECT_EQ(gEvents.size(), 1u);
    EXPECT_EQ(mount.MountedCount(), 1u);
    Call(3, 3, Path("/"));
    EXPECT_EQ(gEvents.size(), 2u);
    EXPECT_EQ(mount.MountedCount(), 0u);
}

TEST_F(MountProgramTest, MountListHoldsOneHundredClients) {
    for (int i = 0; i < 101; ++i) Call(1, 3, Path("/"));
    EXPECT_EQ(mount.MountedCount(), 100u);
    EXPECT_EQ(gEvents.size(), 101u) << "the 101st is answered and announced, only not recorded";
}

TEST_F(MountProgramTest, ExportListsKeysWithTheAnyGroup) {
    mount.Exports().Clear();
    mount.Exports().Insert("/abcd", "\\\\?\\C:\\x");
    ASSERT_EQ(Call(5, 3), rpc::kCallHandled);
    // On the wire: 1 for an entry, its path, 1 for a group, the group's length 1, "*" padded to 4
    // bytes, 0 for no more groups and 0 for no more entries. An empty list is that last 0 alone.
    test::XdrReader expected(test::XdrWriter()
                                 .U32(1).String("/abcd").U32(1).U32(1).Raw("*\0\0\0", 4).U32(0).U32(0)
                                 .bytes);
    EXPECT_EQ(results.bytes, expected.bytes);
    mount.Exports().Clear();
    Call(5, 3);
    EXPECT_EQ(results.bytes, test::XdrWriter().U32(0).bytes);
}

TEST_F(MountProgramTest, EveryListedPathMountsAsListed) {
    ASSERT_EQ(Call(5, 3), rpc::kCallHandled);
    // The whole list is gathered before the first MNT, since that call overwrites the results
    // being read.
    std::vector<std::string> listed;
    while (results.U32() == 1) {
        listed.push_back(results.String());
        results.Fixed(16);  // the group "*"
    }
    // The empty key of the alias "/" is listed as the path a client sends for it.
    EXPECT_EQ(listed, (std::vector<std::string>{"/", "/share/doc.txt"}));
    for (const std::string& path : listed) {
        ASSERT_EQ(Call(1, 3, Path(path)), rpc::kCallHandled);
        EXPECT_EQ(results.U32(), 0u) << path;
    }
    ASSERT_EQ(gEvents.size(), 2u);
    EXPECT_EQ(gEvents[0].point, "\\share");
    EXPECT_EQ(gEvents[1].point, "\\\\?\\C:\\docs\\doc.txt");
}

TEST_F(MountProgramTest, UnofferedProceduresAreUnavailable) {
    // DUMP (2) and UMNTALL (4) belong to the protocol but are turned down like the numbers 6 and
    // 7, which version 3 does not define.
    for (uint32_t procedure : {2u, 4u, 6u, 7u}) EXPECT_EQ(Call(procedure, 3), rpc::kCallProcUnavail) << procedure;
    EXPECT_EQ(Call(0, 3), rpc::kCallHandled);
    EXPECT_EQ(results.Remaining(), 0u);
}

TEST_F(MountProgramTest, TraceOfASuccessfulMnt) {
    mount.SetTrace(true);
    testing::internal::CaptureStdout();
    Call(1, 3, Path("/"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "MOUNT MNT from 10.0.0.2\nFinal local requested path: \\share\n\n");
}

}  // namespace
