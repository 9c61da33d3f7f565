#include "share/mount_program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/stream_sock.h"
#include "support/rpc_client.h"

namespace {
using namespace vantry;

struct Event {
    std::string address, point;
    share::MountEvent kind;
};
std::vector<Event> gEvents;
void RecordEvent(const char* address, const char* point, share::MountEvent kind) {
    gEvents.push_back({address, point, kind});
}

class MountProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        gEvents.clear();
        mount.SetMountHook(RecordEvent);
        mount.Exports().Insert("", "\\share");
        mount.Exports().Insert("/share/doc.txt", "\\\\?\\C:\\docs\\doc.txt");
    }
    // Runs one procedure; the results are left in `results`.
    int32_t Call(uint32_t procedure, uint32_t version, const std::vector<uint8_t>& arguments = {},
                 const char* client = "10.0.0.2") {
        std::memcpy(stream.InputBuffer(), arguments.data(), arguments.size());
        stream.SetInput(0, uint32_t(arguments.size()));
        stream.ResetOutput();
        int32_t r = mount.HandleCall(stream, stream, rpc::CallInfo{version, procedure, client});
        results = test::XdrReader(std::vector<uint8_t>(stream.OutputData(), stream.OutputData() + stream.OutputLength()));
        return r;
    }
    static std::vector<uint8_t> Path(const std::string& p) { return test::XdrWriter().String(p).bytes; }

    nfs::CFileTable files;
    share::CVRXOpCmd mount{files};
    net::CStreamSock stream;
    test::XdrReader results{{}};
};

TEST_F(MountProgramTest, MntOfTheAliasGivesTheRootHandleInEachVersionsShape) {
    ASSERT_EQ(Call(1, 3, Path("/")), rpc::kCallHandled);
    EXPECT_EQ(results.U32(), 0u);
    EXPECT_EQ(results.U32(), 64u);
    std::vector<uint8_t> handle = results.Fixed(64);
    const nfs::CFileHandle* stored = files.GetFileId("\\share");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->Id(), 0u) << "the first path stored gets id 0";
    EXPECT_EQ(handle, std::vector<uint8_t>(stored->bytes, stored->bytes + 64));
    EXPECT_EQ(results.U32(), 0u) << "empty flavour list";
    EXPECT_EQ(results.Remaining(), 0u);

    ASSERT_EQ(Call(1, 1, Path("/")), rpc::kCallHandled);
    EXPECT_EQ(results.U32(), 0u);
    EXPECT_EQ(results.Fixed(32), std::vector<uint8_t>(handle.begin(), handle.begin() + 32))
        << "the id and the load value lie in the first 32 bytes";
    EXPECT_EQ(results.Remaining(), 0u) << "version 1: 32 bytes, no length";
    EXPECT_EQ(mount.MountedCount(), 2u) << "the same client is recorded again";
    ASSERT_EQ(gEvents.size(), 2u);
    EXPECT_EQ(gEvents[0].point, "\\share");
    EXPECT_EQ(gEvents[0].kind, share::MountEvent::kMount);
}

TEST_F(MountProgramTest, MntOfASharedItemNamesItsRealPath) {
    ASSERT_EQ(Call(1, 3, Path("/share/doc.txt")), rpc::kCallHandled);
    EXPECT_EQ(results.U32(), 0u);
    ASSERT_EQ(gEvents.size(), 1u);
    // The empty key sorts first and matches every request.
    EXPECT_EQ(gEvents[0].point, "\\share\\share\\doc.txt");
}

TEST_F(MountProgramTest, RefusedRequestsSendNoEventAndRecordNothing) {
    for (const char* request : {"/../../etc", "/a/../..", "/./x", "/x/\"injected\""}) {
        ASSERT_EQ(Call(1, 3, Path(request)), rpc::kCallHandled);
        EXPECT_EQ(results.U32(), 13u) << request;
        EXPECT_EQ(results.Remaining(), 0u);
    }
    mount.Exports().Clear();
    mount.Exports().Insert("/docs", "\\\\?\\C:\\docs");
    ASSERT_EQ(Call(1, 3, Path("/elsewhere")), rpc::kCallHandled);
    EXPECT_EQ(results.U32(), 13u);
    EXPECT_TRUE(gEvents.empty());
    EXPECT_EQ(mount.MountedCount(), 0u);
}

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
    Call(3, 3, Path("/c/other/place"));
    ASSERT_EQ(gEvents.size(), 2u);
    EXPECT_EQ(gEvents[1].point, "c:\\other\\place") << "unresolved: the drive form of the request";
    Call(3, 3, Path("/docs"), "10.9.9.9");
    EXPECT_EQ(gEvents.size(), 2u) << "a client with no recorded mount sends nothing";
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
    test::XdrReader expected(test::XdrWriter()
                                 .U32(1).String("/abcd").U32(1).U32(1).Raw("*\0\0\0", 4).U32(0).U32(0)
                                 .bytes);
    EXPECT_EQ(results.bytes, expected.bytes);
    mount.Exports().Clear();
    Call(5, 3);
    EXPECT_EQ(results.bytes, test::XdrWriter().U32(0).bytes);
}

TEST_F(MountProgramTest, UnofferedProceduresAreUnavailable) {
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
