// Unshare takes an item back from calls: when it returns, no call acts on the
// item any more and none will.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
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
    std::optional<std::shared_lock<platform::FairSharedMutex>> call(shares().HoldForCall());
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

// A client thread makes calls of one procedure while Unshare runs; the
// arguments of each call say whether it started after Unshare returned.
struct LateCalls {
    int calls = 0, reached = 0;  // started after Unshare returned; and not answered STALE
};

class NfsUnshareRaceTest : public NfsUnshareTest {
protected:
    LateCalls CallAcrossUnshare(uint32_t procedure, const std::function<Bytes(int call, bool late)>& argumentsOf) {
        cmd().SetTrace(false);  // the client thread's calls print nothing
        std::atomic<bool> returned{false};
        std::atomic<int> lateCalls{0}, lateReached{0}, calls{0};
        std::thread client([&] {
            net::RecordBuffers own;
            for (int i = 0; i < 20000 && lateCalls.load() < 50; ++i) {
                const bool late = returned.load();
                const Bytes arguments = argumentsOf(i, late);
                std::memcpy(own.InputBuffer(), arguments.data(), arguments.size());
                own.SetInput(0, uint32_t(arguments.size()));
                own.ResetOutput();
                ASSERT_EQ(cmd().HandleCall(own, own, rpc::CallInfo{3, procedure, "127.0.0.1"}), rpc::kCallHandled);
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
        EXPECT_EQ(UnshareItem("item"), 0);
        returned.store(true);
        client.join();
        return {lateCalls.load(), lateReached.load()};
    }
    std::string Content(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(NfsUnshareRaceTest, NoCallStartedAfterUnshareReturnedReachesTheItem) {
    const LateCalls late = CallAcrossUnshare(kGetAttr, [this](int, bool) { return WithHandle(file).bytes; });
    EXPECT_GT(late.calls, 0);
    EXPECT_EQ(late.reached, 0);
}

// Writing procedures hold the shares as reading ones do: nothing a late call
// would write or remove changes on disk.
TEST_F(NfsUnshareRaceTest, NoChangeStartedAfterUnshareReturnedReachesTheDisk) {
    {
        SCOPED_TRACE("WRITE");
        const LateCalls late = CallAcrossUnshare(kWrite, [this](int, bool isLate) {
            return WithHandle(file).U64(0).U32(5).U32(2).String(isLate ? "late!" : "early").bytes;
        });
        EXPECT_GT(late.calls, 0);
        EXPECT_EQ(late.reached, 0);
        EXPECT_EQ(Content(folder_ / "item" / "f.txt"), "early");
    }
    {
        SCOPED_TRACE("REMOVE");
        constexpr int kKept = 50;
        for (int i = 0; i < 40; ++i) std::ofstream(folder_ / "item" / ("r" + std::to_string(i)));
        for (int i = 0; i < kKept; ++i) std::ofstream(folder_ / "item" / ("keep" + std::to_string(i)));
        ASSERT_EQ(ShareItem("item", "item"), 0);
        item = Mount("\\share\\item");
        ASSERT_EQ(item.size(), 64u);
        int kept = 0;
        // Early calls remove r0, r1... (missing names answer NOENT); each late call aims at a keepN.
        const LateCalls late = CallAcrossUnshare(kRemove, [&](int call, bool isLate) {
            const std::string name = isLate ? "keep" + std::to_string(kept++ % kKept) : "r" + std::to_string(call);
            return WithHandle(item).String(name).bytes;
        });
        EXPECT_GT(late.calls, 0);
        EXPECT_EQ(late.reached, 0);
        for (int i = 0; i < kKept; ++i) EXPECT_TRUE(fs::exists(folder_ / "item" / ("keep" + std::to_string(i)))) << i;
    }
}

// The host may unshare from its Mount callback, which runs inside a MOUNT call.
share::ShareRegistry* gRegistry = nullptr;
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
