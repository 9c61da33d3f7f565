// Calls of one connection in flight at once, through a real listener and
// connection (plain TCP and TLS): the order rule of the RPC server and the
// NFS program decides which calls wait, a handler of the test holds chosen
// procedures until the test lets them go.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/bind_address.h"
#include "net/client_connection.h"
#include "net/connection_set.h"
#include "net/listener.h"
#include "net/tls_session.h"
#include "nfs/nfs_program.h"
#include "rpc/portmap_program.h"
#include "rpc/rpc_server.h"
#include "security/certificate_store.h"
#include "support/listener_fixture.h"
#include "support/rpc_client.h"
#include "support/tls_peer.h"

namespace {
using namespace vantry;

// The program number and the procedure numbers below are those of the NFS version 3 protocol, as
// they stand in the call header.
constexpr uint32_t kNfs = 100003;
constexpr uint32_t kGetattr = 1, kLookup = 3, kRead = 6, kWrite = 7, kCreate = 8, kRemove = 12, kRename = 14,
                   kLink = 15, kReaddir = 16, kCommit = 21;

// Equal ids give equal handles, so the id alone decides whether two calls name the same object.
std::vector<uint8_t> Handle(uint8_t id) { return std::vector<uint8_t>(8, id); }

// The arguments of each kind of call: a handle, then what the procedure reads next.
std::vector<uint8_t> HandleArgs(uint8_t id) {
    std::vector<uint8_t> h = Handle(id);
    // One form serves several procedures because HoldingHandler never decodes arguments; the order
    // rule is what looks at the handle in front.
    return test::XdrWriter().Opaque(h.data(), uint32_t(h.size())).U64(0).U32(4096).bytes;
}
std::vector<uint8_t> DirOpArgs(uint8_t folder, const std::string& name) {
    std::vector<uint8_t> h = Handle(folder);
    return test::XdrWriter().Opaque(h.data(), uint32_t(h.size())).String(name).bytes;
}
std::vector<uint8_t> RenameArgs(uint8_t from, uint8_t to) {
    std::vector<uint8_t> a = DirOpArgs(from, "a"), b = DirOpArgs(to, "b");
    // XDR pads each item to four bytes, so the source and target arguments can simply be joined,
    // source first.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<uint8_t> LinkArgs(uint8_t file, uint8_t folder) {
    // The linked file's handle comes first, then the folder and name of the new link, so the
    // folder to be changed is the second handle.
    std::vector<uint8_t> h = Handle(file), b = DirOpArgs(folder, "link");
    std::vector<uint8_t> a = test::XdrWriter().Opaque(h.data(), uint32_t(h.size())).bytes;
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<uint8_t> NfsCall(uint32_t xid, uint32_t procedure, const std::vector<uint8_t>& args) {
    return test::MakeCall(xid, kNfs, 3, procedure, args);
}

uint32_t WordAt(const uint8_t* bytes) {
    // Words on the wire are big-endian. The casts come before the shifts so that a first byte of
    // 0x80 or more does not shift into the sign of an int.
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// The RPC server's order rule over the real programs in their slots.
class OrderRule {
public:
    OrderRule() {
        server.SetProgram(0, &portmap);
        server.SetProgram(3, &nfs);
    }
    // The record must fit the input buffer, as no length is checked here. Each call overwrites the
    // record before it, while the test keeps two results at once, so a CallOrder has to hold its
    // own data.
    net::CallOrder Of(const std::vector<uint8_t>& record) {
        std::copy(record.begin(), record.end(), buffers.InputBuffer());
        buffers.SetInput(0, uint32_t(record.size()));
        return server.OrderOf(buffers);
    }

private:
    // The server is given the addresses of both programs. They are declared before it and so are
    // destroyed after it.
    rpc::PortmapProgram portmap;
    nfs::NfsProgram nfs{[](nfs::OwnerIds) { return nullptr; }};
    rpc::RpcServer server;
    net::RecordBuffers buffers;
};

TEST(CallOrderRule, CallsOnTheSameObjectFollowEachOtherAndOthersRunBeside) {
    struct Case {
        const char* what;
        std::vector<uint8_t> earlier, later;
        bool follows;
    };
    // The length word announces a handle of 64 bytes but four follow, so no handle can be read
    // from this call.
    std::vector<uint8_t> cut = NfsCall(1, kGetattr, test::XdrWriter().U32(64).U32(7).bytes);
    // A RENAME from folder 5 to folder 6 concerns both, so calls on either must follow it and
    // calls on folder 7 need not. The rows answered in turn use handle 2 in the later call,
    // different from the earlier one, to show that a call which cannot be tied to an object holds
    // back even unrelated calls.
    const Case cases[] = {
        {"WRITE then COMMIT of one file", NfsCall(1, kWrite, HandleArgs(1)), NfsCall(2, kCommit, HandleArgs(1)), true},
        {"WRITE then READ of one file", NfsCall(1, kWrite, HandleArgs(1)), NfsCall(2, kRead, HandleArgs(1)), true},
        {"COMMIT of one file, GETATTR of another", NfsCall(1, kCommit, HandleArgs(1)),
         NfsCall(2, kGetattr, HandleArgs(2)), false},
        {"CREATE then LOOKUP in one folder", NfsCall(1, kCreate, DirOpArgs(5, "n")),
         NfsCall(2, kLookup, DirOpArgs(5, "n")), true},
        {"REMOVE then CREATE in one folder", NfsCall(1, kRemove, DirOpArgs(5, "n")),
         NfsCall(2, kCreate, DirOpArgs(5, "n")), true},
        {"CREATE in one folder, LOOKUP in another", NfsCall(1, kCreate, DirOpArgs(5, "n")),
         NfsCall(2, kLookup, DirOpArgs(6, "n")), false},
        {"RENAME then LOOKUP in its target folder", NfsCall(1, kRename, RenameArgs(5, 6)),
         NfsCall(2, kLookup, DirOpArgs(6, "b")), true},
        {"RENAME then READDIR of its source folder", NfsCall(1, kRename, RenameArgs(5, 6)),
         NfsCall(2, kReaddir, HandleArgs(5)), true},
        {"RENAME, then LOOKUP in a third folder", NfsCall(1, kRename, RenameArgs(5, 6)),
         NfsCall(2, kLookup, DirOpArgs(7, "b")), false},
        {"LINK then READDIR of the link's folder", NfsCall(1, kLink, LinkArgs(1, 5)),
         NfsCall(2, kReaddir, HandleArgs(5)), true},
        {"NULL waits for nothing", NfsCall(1, kCommit, HandleArgs(1)), NfsCall(2, 0, {}), false},
        {"nothing waits for NULL", NfsCall(1, 0, {}), test::MakeCall(2, 100000, 2, 3), false},
        {"PORTMAP waits for an NFS call", NfsCall(1, kGetattr, HandleArgs(1)), test::MakeCall(2, 100000, 2, 0), true},
        {"an NFS call waits for PORTMAP", test::MakeCall(1, 100000, 2, 0), NfsCall(2, kGetattr, HandleArgs(1)), true},
        {"NFS version 2 is answered in turn", test::MakeCall(1, kNfs, 2, kGetattr, HandleArgs(1)),
         NfsCall(2, kGetattr, HandleArgs(2)), true},
        {"a handle cut short is answered in turn", cut, NfsCall(2, kGetattr, HandleArgs(2)), true},
        {"a procedure not offered is answered in turn", NfsCall(1, 22, HandleArgs(1)),
         NfsCall(2, kGetattr, HandleArgs(2)), true},
        {"a program not served is answered in turn", test::MakeCall(1, 100007, 1, 0),
         NfsCall(2, kGetattr, HandleArgs(2)), true},
    };
    OrderRule rule;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        net::CallOrder earlier = rule.Of(c.earlier);
        // The question goes to the later call; swapping the two would test the opposite order.
        net::CallOrder later = rule.Of(c.later);
        EXPECT_EQ(later.MustFollow(earlier), c.follows);
    }
}

// Answers each call with its xid; holds the procedures it is told to until
// Release, and notes the order in which calls start and end.
class HoldingHandler final : public net::RecordHandler {
public:
    // Calls of one connection can be in here on several threads at once, and a held call blocks
    // its thread inside the wait. The end event is noted before the reply goes out, so a test that
    // has read a reply can rely on finding that event.
    int32_t OnData(net::Connection& connection) override {
        net::RecordBuffers& record = connection.Stream();
        // The record begins with its four-byte mark, so the xid is at 4. Message type, RPC
        // version, program and program version follow in four bytes each, which puts the procedure
        // at 4 + 5 * 4 = 24.
        const uint32_t xid = WordAt(record.InputBuffer() + 4);
        const uint32_t procedure = WordAt(record.InputBuffer() + 24);
        {
            std::unique_lock lock(mutex_);
            events_.push_back("start " + std::to_string(xid));
            // The call is counted before it waits, so held calls are among the running ones.
            maxRunning_ = std::max(maxRunning_, ++running_);
            // The test thread and held calls sleep on the same condition variable. Waking just one
            // could wake a held call, which would go back to sleep and leave the test waiting.
            changed_.notify_all();
            changed_.wait(lock, [&] { return held_.count(procedure) == 0; });
            events_.push_back("end " + std::to_string(xid));
            --running_;
        }
        // The mark's top bit says last fragment and its low bits give the length 4: the body is
        // the xid alone, which is all that NextXid reads. It is sent outside the lock so that a
        // slow send does not stop other calls.
        std::vector<uint8_t> reply = test::XdrWriter().U32(0x80000004u).U32(xid).bytes;
        connection.SendReply(reply.data(), uint32_t(reply.size()));
        return 0;
    }
    // Waiting between calls is decided by the real programs, although OnData replaces their
    // answers.
    net::CallOrder OrderOf(net::XdrInput& record) override { return rule_.OrderOf(record); }

    // A call that has already passed its wait is not stopped, so tests hold a procedure before
    // they send it.
    void Hold(uint32_t procedure) {
        std::lock_guard lock(mutex_);
        held_.insert(procedure);
    }
    // Lets go of all procedures at once and may be repeated: TearDown calls it even after a test
    // has done so.
    void Release() {
        std::lock_guard lock(mutex_);
        held_.clear();
        changed_.notify_all();
    }
    // Waits (without a bound that decides anything) until count calls run at once.
    bool WaitUntilRunning(int count) {
        std::unique_lock lock(mutex_);
        // Returns false after 30 seconds. More calls than asked for also satisfy it, so a test
        // that needs an exact number checks Running afterwards.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return running_ >= count; });
    }
    int Running() {
        std::lock_guard lock(mutex_);
        return running_;
    }
    int MaxRunning() {
        std::lock_guard lock(mutex_);
        // The highest number since the handler was made, which also catches a peak that has passed
        // by the time a test looks.
        return maxRunning_;
    }
    bool Saw(const std::string& event) {
        std::lock_guard lock(mutex_);
        return std::find(events_.begin(), events_.end(), event) != events_.end();
    }
    // Position of an event, events_.size() when it has not happened.
    size_t IndexOf(const std::string& event) {
        std::lock_guard lock(mutex_);
        // An event that is missing counts as later than those that happened, but two missing
        // events compare equal, so a strict comparison of them fails.
        return size_t(std::find(events_.begin(), events_.end(), event) - events_.begin());
    }

private:
    // The server with the real programs answers nothing here: only its order rule is used.
    class Rule {
    public:
        Rule() {
            server_.SetProgram(0, &portmap_);
            server_.SetProgram(3, &nfs_);
        }
        net::CallOrder OrderOf(net::XdrInput& record) { return server_.OrderOf(record); }

    private:
        rpc::PortmapProgram portmap_;
        nfs::NfsProgram nfs_{[](nfs::OwnerIds) { return nullptr; }};
        rpc::RpcServer server_;
    };
    Rule rule_;
    // Guards the held procedures, the events and both counters below; rule_ is not under it.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<uint32_t> held_;
    std::vector<std::string> events_;
    int running_ = 0;
    int maxRunning_ = 0;
};

// A client over plain TCP or TLS that sends bytes and reads whole records.
class Peer {
public:
    virtual ~Peer() = default;
    virtual bool Send(const std::vector<uint8_t>& bytes) = 0;
    virtual std::optional<std::vector<uint8_t>> Read() = 0;
    // The xid of the next reply, 0 when none comes.
    uint32_t NextXid() {
        std::optional<std::vector<uint8_t>> record = Read();
        // Eight bytes are the mark and the xid, the least that can be read here. A shorter record
        // gives 0 as well, so tests never send xid 0.
        return record && record->size() >= 8 ? WordAt(record->data() + 4) : 0;
    }
};

class PlainPeer final : public Peer {
public:
    explicit PlainPeer(uint16_t port) : client_(port) {}
    bool Send(const std::vector<uint8_t>& bytes) override { return client_.Send(bytes); }
    std::optional<std::vector<uint8_t>> Read() override { return client_.ReceiveRecord(30000); }

private:
    test::RpcClient client_;
};

class TlsPeer final : public Peer {
public:
    // A constructor cannot return failure, so a failed connection is remembered and shows up as a
    // failed Send.
    TlsPeer(uint16_t port, const test::ClientIdentity& identity) { connected_ = client_.Connect(port, &identity); }
    bool Send(const std::vector<uint8_t>& bytes) override { return connected_ && client_.Write(bytes); }
    std::optional<std::vector<uint8_t>> Read() override { return client_.ReadRecord(); }

private:
    test::TlsClient client_;
    bool connected_ = false;
};

// Sending all calls in one piece puts the later ones on the wire without waiting for any reply.
std::vector<uint8_t> Joined(const std::vector<std::vector<uint8_t>>& calls) {
    std::vector<uint8_t> all;
    for (const std::vector<uint8_t>& call : calls) all.insert(all.end(), call.begin(), call.end());
    return all;
}

constexpr uint32_t kCallsInFlight = 4;

class PipelinedCallsTest : public ::testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        // Made once for the suite and before any fixture object, because the endpoint member is
        // initialised from *certificates.
        certificates = new security::CertificateStore();
        allowed = new test::ClientIdentity();
        certificates->SetPeerCertFingerprint(allowed->Fingerprint().c_str());
    }
    static void TearDownTestSuite() {
        delete certificates;
        delete allowed;
    }
    void SetUp() override {
        bind.UseInitAddress("127.0.0.1");
        // TLS and the handler are set before Start, so no connection can be accepted without them.
        if (GetParam()) listener.SetTls(&endpoint);
        listener.SetObserver(&handler);
        port = test::FreePort();
        ASSERT_TRUE(listener.Start(port));
    }
    void TearDown() override {
        // A test that stopped early may have left calls held, and they would block in the handler
        // while their connections are being ended. The listener closes before EndAll so that no
        // new connection joins meanwhile.
        handler.Release();
        listener.Close();
        connections.EndAll();
    }
    std::unique_ptr<Peer> Connect() {
        if (GetParam()) return std::make_unique<TlsPeer>(port, *allowed);
        return std::make_unique<PlainPeer>(port);
    }
    static net::TransportLimits Limits() {
        net::TransportLimits limits;
        limits.callsInFlight = kCallsInFlight;
        return limits;
    }

    static security::CertificateStore* certificates;
    static test::ClientIdentity* allowed;
    net::TlsEndpoint endpoint{*certificates};
    net::BindAddress bind;
    // The listener is built from this set and the bind address, so both must be declared before
    // it.
    net::ConnectionSet connections{Limits()};
    net::Listener listener{connections, bind};
    HoldingHandler handler;
    uint16_t port = 0;
};
security::CertificateStore* PipelinedCallsTest::certificates = nullptr;
test::ClientIdentity* PipelinedCallsTest::allowed = nullptr;

TEST_P(PipelinedCallsTest, CallsSentBackToBackAreAllAnsweredEachWithItsXid) {
    std::unique_ptr<Peer> peer = Connect();
    std::vector<std::vector<uint8_t>> calls;
    std::set<uint32_t> sent;
    for (uint32_t xid = 100; xid < 112; ++xid) {
        // Three files, a NULL, a PORTMAP call: some wait for others, some do not.
        calls.push_back(xid % 5 == 0   ? NfsCall(xid, 0, {})
                        : xid % 7 == 0 ? test::MakeCall(xid, 100000, 2, 0)
                                       : NfsCall(xid, kGetattr, HandleArgs(uint8_t(xid % 3))));
        sent.insert(xid);
    }
    ASSERT_TRUE(peer->Send(Joined(calls)));
    std::set<uint32_t> answered;
    // Replies may come in a different order, so they are compared as a set. A missing reply adds
    // 0, which was never sent, and a repeated one leaves the set too small.
    for (size_t i = 0; i < calls.size(); ++i) answered.insert(peer->NextXid());
    EXPECT_EQ(answered, sent);
}

TEST_P(PipelinedCallsTest, GetattrBehindAHeldCommitOfAnotherFileIsAnsweredWhileTheCommitIsHeld) {
    handler.Hold(kCommit);
    std::unique_ptr<Peer> peer = Connect();
    ASSERT_TRUE(peer->Send(Joined({NfsCall(1, kCommit, HandleArgs(1)), NfsCall(2, kGetattr, HandleArgs(2))})));
    EXPECT_EQ(peer->NextXid(), 2u);
    // The GETATTR reply can arrive before the COMMIT has entered the handler. As the GETATTR
    // stopped counting before its reply was sent, the one running call is the COMMIT.
    ASSERT_TRUE(handler.WaitUntilRunning(1));
    EXPECT_FALSE(handler.Saw("end 1")) << "the COMMIT is still held";
    handler.Release();
    EXPECT_EQ(peer->NextXid(), 1u);
}

TEST_P(PipelinedCallsTest, WriteThenCommitOfOneFileKeepTheirOrder) {
    handler.Hold(kWrite);
    std::unique_ptr<Peer> peer = Connect();
    ASSERT_TRUE(peer->Send(Joined({NfsCall(1, kWrite, HandleArgs(1)), NfsCall(2, kCommit, HandleArgs(1)),
                                   NfsCall(3, kGetattr, HandleArgs(2))})));
    // The GETATTR of another file passes the held WRITE; the COMMIT does not.
    EXPECT_EQ(peer->NextXid(), 3u);
    handler.Release();
    EXPECT_EQ(peer->NextXid(), 1u);
    EXPECT_EQ(peer->NextXid(), 2u);
    // The order of replies alone would not show that the COMMIT started late; the events show that
    // it began after the WRITE had ended.
    EXPECT_LT(handler.IndexOf("end 1"), handler.IndexOf("start 2"));
}

TEST_P(PipelinedCallsTest, MoreCallsThanTheBoundWithoutReadingRepliesAreTakenInTurn) {
    handler.Hold(kGetattr);
    std::unique_ptr<Peer> peer = Connect();
    std::vector<std::vector<uint8_t>> calls;
    // 6 * 4 = 24 calls, each on its own handle, so the order rule makes none wait and the bound
    // alone limits how many run.
    const uint32_t count = 6 * kCallsInFlight;
    for (uint32_t xid = 1; xid <= count; ++xid) calls.push_back(NfsCall(xid, kGetattr, HandleArgs(uint8_t(xid))));
    ASSERT_TRUE(peer->Send(Joined(calls)));
    ASSERT_TRUE(handler.WaitUntilRunning(int(kCallsInFlight)));
    EXPECT_EQ(handler.Running(), int(kCallsInFlight));
    handler.Release();
    std::set<uint32_t> answered;
    for (uint32_t i = 0; i < count; ++i) answered.insert(peer->NextXid());
    EXPECT_EQ(answered.size(), size_t(count));
    // The size check alone could be met by 23 real xids and one 0 from a missing reply.
    EXPECT_EQ(answered.count(0), 0u);
    // Checked after the release too, since taking up the waiting calls must not exceed the bound
    // either.
    EXPECT_EQ(handler.MaxRunning(), int(kCallsInFlight));
}

// The idle limit counts time without calls, not time without records: a
// call held for several idle limits keeps its connection, which still ends
// once it has been quiet for the limit.
TEST(PipelinedCallsIdleLimit, ACallHeldLongerThanTheIdleLimitKeepsItsConnection) {
    net::TransportLimits limits;
    limits.idleMilliseconds = 200;
    net::BindAddress bind;
    bind.UseInitAddress("127.0.0.1");
    net::ConnectionSet connections{limits};
    net::Listener listener{connections, bind};
    HoldingHandler handler;
    listener.SetObserver(&handler);
    const uint16_t port = test::FreePort();
    ASSERT_TRUE(listener.Start(port));
    handler.Hold(kCommit);
    test::RpcClient client(port);
    ASSERT_TRUE(client.Send(NfsCall(1, kCommit, HandleArgs(1))));
    // The sleep must start with the call already in the handler, or part of it would pass before
    // there is a call to protect the connection.
    ASSERT_TRUE(handler.WaitUntilRunning(1));
    // 5 * 200 = 1000 ms, well past the limit, with no record arriving in that time.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * limits.idleMilliseconds));
    handler.Release();
    std::optional<std::vector<uint8_t>> reply = client.ReceiveRecord(30000);
    ASSERT_TRUE(reply) << "the connection outlived its held call";
    EXPECT_EQ(WordAt(reply->data() + 4), 1u);
    EXPECT_TRUE(client.ClosedByPeer(30000)) << "a quiet connection still meets the idle limit";
    listener.Close();
    connections.EndAll();
}

std::vector<uint8_t> WriteArgs(uint8_t id, uint32_t bytes) {
    std::vector<uint8_t> h = Handle(id), data(bytes, id);
    return test::XdrWriter().Opaque(h.data(), uint32_t(h.size())).U64(0).U32(bytes).U32(0).Opaque(data.data(), bytes).bytes;
}

// Whether body returns within the bound; when it does not, the objects it
// uses are left to it (leaked) so that the test can still fail, not hang.
template <typename Body>
bool EndsWithin(std::chrono::seconds bound, Body body) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    std::thread([done, body]() mutable {
        body();
        done->set_value();
    }).detach();
    return ended.wait_for(bound) == std::future_status::ready;
}

// With a budget that holds two large records, the reading thread keeps the
// second for itself while the budget refuses the third: its wait for the
// connection's calls must not wait for the call it holds. Every call is
// answered once the first (a slow write) ends, and ending the connections
// then ends at once.
TEST(PipelinedCallsSmallBudget, ACallRefusedByTheBudgetNeverWaitsForTheCallItsReaderHolds) {
    net::TransportLimits limits;
    limits.recordMemoryBytes = 2 * 1024 * 1024;
    net::BindAddress bind;
    bind.UseInitAddress("127.0.0.1");
    auto connections = std::make_unique<net::ConnectionSet>(limits);
    auto listener = std::make_unique<net::Listener>(*connections, bind);
    auto handler = std::make_unique<HoldingHandler>();
    listener->SetObserver(handler.get());
    const uint16_t port = test::StartOnFreePort(*listener);
    ASSERT_NE(port, 0);
    // Writes to a disk take a while: the first is still running when the
    // others arrive.
    handler->Hold(kWrite);
    auto client = std::make_unique<test::RpcClient>(port);
    ASSERT_TRUE(client->Send(Joined({NfsCall(1, kWrite, WriteArgs(1, 1020 * 1024)),
                                     NfsCall(2, kWrite, WriteArgs(2, 1020 * 1024)),
                                     NfsCall(3, kWrite, WriteArgs(3, 12000)), NfsCall(4, kGetattr, HandleArgs(4))})));
    ASSERT_TRUE(handler->WaitUntilRunning(1));
    // Let the first go once the budget is spent, the reader waiting for it.
    net::RecordMemoryBudget& budget = connections->RecordMemory();
    for (int waited = 0; waited < 30000 && budget.InUse() + net::ClientConnection::kReceivePiece <= budget.Limit();
         waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    handler->Release();
    std::set<uint32_t> answered;
    for (int i = 0; i < 4; ++i) {
        std::optional<std::vector<uint8_t>> reply = client->ReceiveRecord(30000);
        if (!reply) break;
        answered.insert(WordAt(reply->data() + 4));
    }
    EXPECT_EQ(answered, (std::set<uint32_t>{1, 2, 3, 4}));
    net::ConnectionSet* set = connections.get();
    net::Listener* accepting = listener.get();
    if (EndsWithin(std::chrono::seconds(60), [set, accepting] {
            accepting->Close();
            set->EndAll();
        }))
        return;
    ADD_FAILURE() << "the connection did not end";
    (void)client.release();
    (void)listener.release();
    (void)connections.release();
    (void)handler.release();
}

// Answers each call as a listing does: a reply that fills the room it is
// given, held until Release; notes each room and how many calls run at once.
class RoomFillingHandler final : public net::RecordHandler {
public:
    int32_t OnData(net::Connection& connection) override {
        net::RecordBuffers& stream = connection.Stream();
        const uint32_t xid = WordAt(stream.InputBuffer() + 4);
        const uint32_t room = stream.Room();
        {
            std::unique_lock lock(mutex_);
            rooms_.push_back(room);
            maxRunning_ = std::max(maxRunning_, ++running_);
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_ || xid >= kNotHeld; });
            --running_;
        }
        stream.WriteUInt32(0x80000000u | (room - 4));
        stream.WriteUInt32(xid);
        std::vector<uint8_t> fill(room - 8, 0x5A);
        stream.WriteBytes(fill.data(), uint32_t(fill.size()));
        connection.SendReply(stream.OutputData(), stream.OutputLength());
        stream.ResetOutput();
        return 0;
    }
    net::CallOrder OrderOf(net::XdrInput&) override { return net::CallOrder::Free(); }
    // Calls from this xid on are answered at once.
    static constexpr uint32_t kNotHeld = 100;
    bool WaitUntilRunning(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return running_ >= count; });
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<uint32_t> Rooms() {
        std::lock_guard lock(mutex_);
        std::vector<uint32_t> rooms = rooms_;
        std::sort(rooms.begin(), rooms.end());
        return rooms;
    }
    int MaxRunning() {
        std::lock_guard lock(mutex_);
        return maxRunning_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint32_t> rooms_;
    int running_ = 0, maxRunning_ = 0;
    bool released_ = false;
};

// Replies count against the record budget: a call's reply room is charged
// before it runs, one call of a connection at a time has the full buffer,
// and when the budget has no room left the connection's calls run one at a
// time in that full room, each answered, none ended.
class ReplyMemory : public ::testing::Test {
protected:
    void StartWith(uint64_t budgetBytes) {
        net::TransportLimits limits;
        limits.recordMemoryBytes = budgetBytes;
        limits.callsInFlight = kCalls;
        bind.UseInitAddress("127.0.0.1");
        connections = std::make_unique<net::ConnectionSet>(limits);
        listener = std::make_unique<net::Listener>(*connections, bind);
        listener->SetObserver(&handler);
        port = test::StartOnFreePort(*listener);
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        handler.Release();
        if (listener) listener->Close();
        if (connections) connections->EndAll();
    }
    // kCalls NULL calls (which wait for nothing) sent at once; the xids answered.
    std::set<uint32_t> PipelineAndRelease(test::RpcClient& client, int runningBeforeRelease) {
        std::vector<std::vector<uint8_t>> calls;
        for (uint32_t xid = 1; xid <= kCalls; ++xid) calls.push_back(NfsCall(xid, 0, {}));
        std::set<uint32_t> answered;
        if (!client.Send(Joined(calls)) || !handler.WaitUntilRunning(runningBeforeRelease)) return answered;
        inUseWhileRunning = connections->RecordMemory().InUse();
        handler.Release();
        for (uint32_t i = 0; i < kCalls; ++i) {
            std::optional<std::vector<uint8_t>> reply = client.ReceiveRecord(30000);
            if (!reply) break;
            answered.insert(WordAt(reply->data() + 4));
        }
        return answered;
    }

    static constexpr uint32_t kCalls = 4;
    const std::set<uint32_t> all{1, 2, 3, 4};
    net::BindAddress bind;
    RoomFillingHandler handler;
    std::unique_ptr<net::ConnectionSet> connections;
    std::unique_ptr<net::Listener> listener;
    uint16_t port = 0;
    uint64_t inUseWhileRunning = 0;
};

TEST_F(ReplyMemory, EachReplyRoomIsChargedAndOneCallHasTheFullBuffer) {
    StartWith(256ull << 20);
    test::RpcClient client(port);
    EXPECT_EQ(PipelineAndRelease(client, int(kCalls)), all);
    const uint32_t charged = net::CallPipeline::kChargedReplyRoom;
    EXPECT_EQ(handler.Rooms(), (std::vector<uint32_t>{charged, charged, charged, net::kStreamBufferSize}));
    EXPECT_GE(inUseWhileRunning, uint64_t(kCalls) * charged) << "every running call's reply room is charged";
    client.Close();
    for (int waited = 0; waited < 30000 && connections->OpenCount() != 0; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(connections->RecordMemory().InUse(), 0u) << "an ended connection holds nothing";
}

TEST_F(ReplyMemory, ASpentBudgetServesTheConnectionOneCallAtATime) {
    StartWith(2 * 1024 * 1024);
    // Two clients hold all but a little of the budget (less than a reply
    // room) with records they never finish, after a call each.
    const uint32_t body = 950 * 1024;
    std::vector<uint8_t> record = test::RecordOf(body, 0x61);
    test::RpcClient holders[2];
    for (test::RpcClient& holder : holders) {
        ASSERT_TRUE(holder.Connect(port));
        ASSERT_TRUE(holder.Send(NfsCall(RoomFillingHandler::kNotHeld, 0, {})));
        ASSERT_TRUE(holder.ReceiveRecord(30000));
        ASSERT_TRUE(holder.Send(record.data(), record.size() - 10));
    }
    net::RecordMemoryBudget& budget = connections->RecordMemory();
    for (int waited = 0; waited < 30000 && budget.InUse() < 2 * uint64_t(body); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(budget.InUse() + net::CallPipeline::kChargedReplyRoom, budget.Limit()) << "no reply room is left";

    test::RpcClient client(port);
    EXPECT_EQ(PipelineAndRelease(client, 1), all) << "every call is answered";
    EXPECT_EQ(handler.MaxRunning(), 1) << "one call at a time, in the full room";
    EXPECT_LE(budget.InUse(), budget.Limit());
}

// Runs each test of the suite twice, over plain TCP for false and over TLS for true, and puts the
// channel in the test's name.
INSTANTIATE_TEST_SUITE_P(Channels, PipelinedCallsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
