// What REMOVE, RMDIR and RENAME over a name take away leaves the file handle
// table, and the handles of what they took stay stale, also once their ids
// name new objects.
#include <set>

#include "support/wine.h"
#include "unit/nfs_fixture.h"

namespace {
using namespace vantry;
using namespace vantry::test;

constexpr uint32_t kOk = 0, kStale = 70;

class NfsHandleMemoryTest : public NfsFixture {
protected:
    // CREATE (UNCHECKED) or MKDIR setting no attribute: the new handle.
    Bytes Make(uint32_t procedure, const Bytes& folder, const std::string& name) {
        XdrWriter w = WithHandle(folder);
        w.String(name);
        if (procedure == kCreate) w.U32(0);
        w.U32(0).U32(0).U32(0).U32(0).U32(0).U32(0);
        EXPECT_EQ(CallStatus(procedure, w.bytes), kOk) << name << trace;
        return reply.U32() == 1 ? reply.Opaque() : Bytes();
    }
    uint32_t Rename(const Bytes& folder, const std::string& from, const std::string& to) {
        XdrWriter w = WithHandle(folder);
        w.String(from).Opaque(folder.data(), uint32_t(folder.size())).String(to);
        return CallStatus(kRename, w.bytes);
    }
};

TEST_F(NfsHandleMemoryTest, RemovedObjectsLeaveTheTableAndTheirHandlesStayStale) {
    const Bytes work = Make(kMkDir, rootHandle, "work");
    const nfs::FileHandleTableUsage before = files().Usage();
    std::vector<Bytes> gone;
    for (int i = 0; i < 500; ++i) {
        const std::string name = "f" + std::to_string(i);
        gone.push_back(Make(kCreate, work, name));
        ASSERT_EQ(CallStatus(kRemove, LookupArgs(work, name)), kOk) << trace;
    }
    for (int i = 0; i < 100; ++i) {
        const std::string name = "d" + std::to_string(i);
        gone.push_back(Make(kMkDir, work, name));
        ASSERT_EQ(CallStatus(kRmDir, LookupArgs(work, name)), kOk) << trace;
    }
    for (int i = 0; i < 100; ++i) {
        const std::string from = "a" + std::to_string(i), to = "b" + std::to_string(i);
        const Bytes moved = Make(kCreate, work, from);
        gone.push_back(Make(kCreate, work, to));
        ASSERT_EQ(Rename(work, from, to), kOk) << trace;
        ASSERT_TRUE(GetAttr(moved)) << "the moved file keeps its handle";
        ASSERT_EQ(CallStatus(kGetAttr, WithHandle(gone.back()).bytes), kStale) << "the replaced file's handle";
        gone.push_back(moved);
        ASSERT_EQ(CallStatus(kRemove, LookupArgs(work, to)), kOk) << trace;
    }
    const nfs::FileHandleTableUsage after = files().Usage();
    EXPECT_EQ(after.liveNodes, before.liveNodes);
    EXPECT_LE(after.bytes, before.bytes + 1024);

    // New objects take the freed slots (and, where the file system hands
    // removed inode numbers out again, the old numbers): the old handles stay stale.
    for (int i = 0; i < 600; ++i) {
        const Bytes made = Make(kCreate, work, "n" + std::to_string(i));
        ASSERT_TRUE(GetAttr(made));
    }
    // Wine's creation time moves with every write, so no guard tells a new
    // file that took a removed file's number apart there.
    if (RunningUnderWine()) return;
    for (const Bytes& handle : gone)
        EXPECT_EQ(CallStatus(kGetAttr, WithHandle(handle).bytes), kStale) << Field64(handle, nfs::kHandleFileIdOffset);
}

}  // namespace
