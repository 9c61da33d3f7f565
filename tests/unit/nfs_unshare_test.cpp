// Unshare takes an item back from calls: when it returns, no call acts on the
// item any more and none will.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/file_io_testing.h"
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
    // One call on the stream of a thread's own (the fixture's stream is the
    // test thread's): its status, and what follows it in *results.
    uint32_t CallOn(net::RecordBuffers& own, uint32_t procedure, const Bytes& arguments, Bytes* results = nullptr) {
        std::memcpy(own.InputBuffer(), arguments.data(), arguments.size());
        own.SetInput(0, uint32_t(arguments.size()));
        own.ResetOutput();
        EXPECT_EQ(cmd().HandleCall(own, own, rpc::CallInfo{3, procedure, "127.0.0.1"}), rpc::kCallHandled);
        XdrReader out(Bytes(own.OutputData(), own.OutputData() + own.OutputLength()));
        const uint32_t status = out.U32();
        if (results != nullptr) *results = out.Fixed(out.Remaining());
        return status;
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
// the item's path is seen by the next call (the old folder's handles are
// stale, the new folder is served at the item's name), and Unshare lets the top go.
TEST_F(NfsUnshareTest, TheKeptTopFollowsTheHostAndIsLetGoByUnshare) {
    ASSERT_EQ(CallStatus(kGetAttr, WithHandle(file).bytes), 0u);
    fs::rename(folder_ / "item", folder_ / "item_old");
    fs::create_directories(folder_ / "item");
    std::ofstream(folder_ / "item" / "g.txt") << "new";
    EXPECT_EQ(DoLookup(item, "g.txt").status, 70u) << "the replaced folder's handle";
    const Bytes replacement = Mount("\\share\\item");
    ASSERT_EQ(replacement.size(), 64u);
    const Lookup added = DoLookup(replacement, "g.txt");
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
                const uint32_t status = CallOn(own, procedure, argumentsOf(i, late));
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

// One call's flush to the disk takes as long as the test holds it, and an
// Unshare arrives meanwhile: the gate lets an Unshare in before any new call,
// so before, every other client's call waited behind the one flush. Other
// clients' calls are answered meanwhile; the Unshare still waits for the
// flushing call (it returns after the call's reply), and what the call
// flushed is on the disk. Each procedure that flushes inside a call.
class NfsSlowFlushTest : public NfsUnshareRaceTest {
protected:
    void TearDown() override {
        platform::HoldFlushesForTesting(false);
        NfsUnshareRaceTest::TearDown();
    }
    // One call on a stream of its own, as another client's connection.
    uint32_t CallOwn(uint32_t procedure, const Bytes& arguments, Bytes* results = nullptr) {
        net::RecordBuffers own;
        return CallOn(own, procedure, arguments, results);
    }
    static constexpr std::chrono::seconds kBound{60};
};

TEST_F(NfsSlowFlushTest, OtherClientsAreAnsweredWhileOneFlushIsSlowAndAnUnshareWaits) {
    cmd().SetTrace(false);
    const std::string data = "slow data";
    struct Case {
        const char* what;
        bool writesFirst;       // an unstable WRITE leaves a write stream the call flushes
        bool changesNames;      // runs alone among NFS calls where open items pin their names
        uint32_t procedure;
        std::function<Bytes(const Bytes& folder, const Bytes& file)> arguments;
        std::string content;    // of w.bin afterwards; "-" for no file
    };
    const Case cases[] = {
        {"COMMIT", true, false, kCommit, [](const Bytes&, const Bytes& f) { return WithHandle(f).U64(0).U32(0).bytes; },
         data},
        {"FILE_SYNC WRITE", false, false, kWrite,
         [&](const Bytes&, const Bytes& f) { return WithHandle(f).U64(0).U32(9).U32(2).String(data).bytes; }, data},
        {"SETATTR of the size", true, true, kSetAttr,
         [](const Bytes&, const Bytes& f) {
             // mode, uid, gid unset; size 4; times unchanged; no guard
             return WithHandle(f).U32(0).U32(0).U32(0).U32(1).U64(4).U32(0).U32(0).U32(0).bytes;
         },
         data.substr(0, 4)},
        {"REMOVE", true, true, kRemove, [](const Bytes& d, const Bytes&) { return WithHandle(d).String("w.bin").bytes; },
         "-"},
    };
    ASSERT_EQ(UnshareItem("item"), 0);  // each case shares it anew
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // There such calls hold every other NFS call off by design (nfs_procedures.cpp).
        if (c.changesNames && platform::OpenItemsPinTheirNames()) continue;
        std::ofstream(folder_ / "item" / "w.bin", std::ios::trunc).close();
        ASSERT_EQ(ShareItem("item", "item"), 0);
        item = Mount("\\share\\item");
        file = DoLookup(item, "f.txt").handle;
        const Bytes written = DoLookup(item, "w.bin").handle;
        ASSERT_EQ(written.size(), 64u);
        if (c.writesFirst) {
            ASSERT_EQ(CallOwn(kWrite, WithHandle(written).U64(0).U32(9).U32(0).String(data).bytes), 0u);
        }

        platform::HoldFlushesForTesting(true);
        std::atomic<bool> answered{false};
        std::future<uint32_t> slow = std::async(std::launch::async, [&] {
            const uint32_t status = CallOwn(c.procedure, c.arguments(item, written));
            answered.store(true);
            return status;
        });
        ASSERT_TRUE(platform::WaitForHeldFlushesForTesting(1, kBound)) << "the call never flushed";
        std::atomic<bool> released{false};
        std::future<bool> unshared = std::async(std::launch::async, [&] {
            const bool ok = UnshareItem("item") == 0;
            return ok && released.load();  // it returned after the flush was let go, not while it was held
        });
        platform::FairSharedMutex& gate = *shares().HoldForCall().mutex();
        for (const auto until = std::chrono::steady_clock::now() + kBound;
             gate.WaitingExclusive() == 0 && std::chrono::steady_clock::now() < until;)
            std::this_thread::yield();
        ASSERT_GT(gate.WaitingExclusive(), 0u) << "Unshare never waited";

        // Another client reads while both wait.
        struct Answers { uint32_t attributes = 0, read = 0; Bytes results; };
        std::future<Answers> others = std::async(std::launch::async, [&] {
            Answers a;
            a.attributes = CallOwn(kGetAttr, WithHandle(file).bytes);
            a.read = CallOwn(kRead, WithHandle(file).U64(0).U32(100).bytes, &a.results);
            return a;
        });
        const bool othersAnswered = others.wait_for(kBound) == std::future_status::ready;
        EXPECT_TRUE(othersAnswered) << "another client's GETATTR and READ waited behind the flush";
        EXPECT_FALSE(answered.load()) << "the flush was held";
        released.store(true);
        platform::HoldFlushesForTesting(false);
        const Answers a = others.get();
        EXPECT_EQ(a.attributes, 0u);
        EXPECT_EQ(a.read, 0u);
        ASSERT_GE(a.results.size(), 4u);
        EXPECT_EQ(std::string(a.results.end() - 4, a.results.end()), "data") << "the data READ ends with";
        EXPECT_EQ(slow.get(), 0u);
        EXPECT_TRUE(unshared.get()) << "Unshare returned while the call it waited for was still flushing";
        if (c.content == "-")
            EXPECT_FALSE(fs::exists(folder_ / "item" / "w.bin"));
        else
            EXPECT_EQ(Content(folder_ / "item" / "w.bin"), c.content);
        EXPECT_EQ(CallStatus(kGetAttr, WithHandle(file).bytes), 70u) << "unshared";
    }
}

// The host may unshare from its Mount callback, which runs inside a MOUNT call.
share::ShareRegistry* gRegistry = nullptr;
std::atomic<int64_t> gUnshareResult{-1};
void UnshareOnMount(const char*, const char*, share::MountEvent kind, bool) {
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
