// Unshare takes an item back from calls: when it returns, no call acts on the
// item any more and none will.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "unit/nfs_fixture.h"

namespace {
using namespace vantry;
using namespace vantry::test;

class NfsUnshareTest : public NfsFixture {
protected:
    void SetUp() override {
        NfsFixture::SetUp();
        fs::create_directories(folder_ / "item");
        std::ofstream(folder_ / "item" / "f.txt") << "data";
        ASSERT_EQ(ShareItem("item", "item"), 0);
        item = Mount("\\share\\item");
        ASSERT_EQ(item.size(), 64u);
        file = DoLookup(item, "f.txt").handle;
        ASSERT_EQ(file.size(), 64u);
    }
    Bytes item, file;
};

TEST_F(NfsUnshareTest, UnshareWaitsForTheCallThatHoldsTheShares) {
    std::optional<std::shared_lock<std::shared_mutex>> call(shares().HoldForCall());
    std::future<int64_t> unshared = std::async(std::launch::async, [this] { return UnshareItem("item"); });
    EXPECT_EQ(unshared.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "Unshare returned while a call was acting";
    call.reset();
    EXPECT_EQ(unshared.get(), 0);
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(file).bytes), 70u);
}

// Calls walk from the item's top kept open; the host replacing the folder at
// the item's path is seen by the next call, and Unshare lets the top go.
TEST_F(NfsUnshareTest, TheKeptTopFollowsTheHostAndIsLetGoByUnshare) {
    ASSERT_EQ(CallStatus(kGetAttr, WithHandle(file).bytes), 0u);
    fs::rename(folder_ / "item", folder_ / "item_old");
    fs::create_directories(folder_ / "item");
    std::ofstream(folder_ / "item" / "g.txt") << "new";
    const Lookup added = DoLookup(item, "g.txt");
    EXPECT_EQ(added.status, 0u) << "the new folder at the item's path is served";
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(file).bytes), 70u) << "f.txt is not in it";

#ifdef __linux__
    auto openDescriptors = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
    };
    const auto before = openDescriptors();
    ASSERT_EQ(UnshareItem("item"), 0);
    EXPECT_LT(openDescriptors(), before) << "the kept top is closed";
#else
    ASSERT_EQ(UnshareItem("item"), 0);
#endif
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(added.handle).bytes), 70u);
}

TEST_F(NfsUnshareTest, NoCallStartedAfterUnshareReturnedReachesTheItem) {
    cmd().SetTrace(false);  // the client thread's calls print nothing
    std::atomic<bool> returned{false};
    std::atomic<int> lateCalls{0}, lateReached{0}, calls{0};
    std::thread client([&] {
        net::CStreamSock own;
        const Bytes arguments = WithHandle(file).bytes;
        for (int i = 0; i < 20000 && lateCalls.load() < 50; ++i) {
            const bool late = returned.load();
            std::memcpy(own.InputBuffer(), arguments.data(), arguments.size());
            own.SetInput(0, uint32_t(arguments.size()));
            own.ResetOutput();
            ASSERT_EQ(cmd().HandleCall(own, own, rpc::CallInfo{3, kGetAttr, "127.0.0.1"}), rpc::kCallHandled);
            XdrReader out(Bytes(own.OutputData(), own.OutputData() + own.OutputLength()));
            const uint32_t status = out.U32();
            ++calls;
            if (late) {
                ++lateCalls;
                if (status != 70) ++lateReached;
            }
        }
    });
    while (calls.load() < 20) std::this_thread::yield();
    ASSERT_EQ(UnshareItem("item"), 0);
    returned.store(true);
    client.join();
    EXPECT_GT(lateCalls.load(), 0);
    EXPECT_EQ(lateReached.load(), 0);
}

// The host may unshare from its Mount callback, which runs inside a MOUNT call.
share::CShareRegistry* gRegistry = nullptr;
std::atomic<int64_t> gUnshareResult{-1};
void UnshareOnMount(const char*, const char*, share::MountEvent kind) {
    if (kind == share::MountEvent::kMount) gUnshareResult.store(gRegistry->UnshareUtf8("\\share\\item", true));
}

TEST_F(NfsUnshareTest, AMountCallbackMayUnshare) {
    gRegistry = &shares();
    wiring_->mount.SetMountHook(UnshareOnMount);
    EXPECT_EQ(Mount(kAlias), rootHandle);
    EXPECT_EQ(gUnshareResult.load(), 0);
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(file).bytes), 70u);
    wiring_->mount.SetMountHook(nullptr);
    gRegistry = nullptr;
}

}  // namespace
