// A connection reads ahead: one receive may bring several records, the end
// of one and the start of the next, or half a mark. Driven through a channel
// of the test that hands out the bytes cut exactly where each case says, so
// every cut is met, including those at the read-ahead's own refills.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/client_connection.h"
#include "net/read_ahead.h"
#include "net/record_channel.h"
#include "net/record_mark.h"
#include "net/transport_limits.h"
#include "support/listener_fixture.h"
#include "support/recording_observer.h"
#include "support/rpc_client.h"

namespace {
using namespace vantry;

using Bytes = std::vector<uint8_t>;

// Hands out the bytes in the given chunks (a receive never takes more than
// one, nor more than it asks for), then reads as closed. Counts what each
// receive took and where it went.
class ScriptedChannel final : public net::IRecordChannel {
public:
    explicit ScriptedChannel(std::vector<Bytes> chunks) : chunks_(chunks.begin(), chunks.end()) {}
    int32_t ReceiveSome(uint8_t* destination, uint32_t length, const platform::Deadline&) override {
        while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
        if (ended_ || chunks_.empty()) return 0;
        Bytes& chunk = chunks_.front();
        const uint32_t n = std::min<uint32_t>(length, uint32_t(chunk.size()));
        std::copy_n(chunk.begin(), n, destination);
        chunk.erase(chunk.begin(), chunk.begin() + n);
        if (firstDestination == nullptr) firstDestination = destination;  // the first mark's: a refill
        if (destination == firstDestination) intoReadAhead += n;
        ++receives;
        return int32_t(n);
    }
    // Bytes are always there, or the end is.
    bool WaitReadable(uint32_t) override { return true; }
    bool Ended() const override { return ended_; }
    void Send(const uint8_t* data, uint32_t length) override {
        std::lock_guard lock(mutex_);
        sent.insert(sent.end(), data, data + length);
    }
    void Shutdown() override { ended_ = true; }

    const uint8_t* firstDestination = nullptr;
    uint64_t intoReadAhead = 0;
    int receives = 0;
    Bytes sent;

private:
    std::mutex mutex_;
    std::deque<Bytes> chunks_;
    bool ended_ = false;
};

// A body whose every byte tells where it stands.
Bytes NumberedRecord(uint32_t bodyLength, uint8_t seed) {
    Bytes record = test::RecordOf(bodyLength, 0);
    for (size_t i = 4; i < record.size(); ++i) record[i] = uint8_t(i * 7 + i / 251 + seed);
    return record;
}

Bytes Joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The stream cut at the given offsets.
std::vector<Bytes> CutAt(const Bytes& stream, std::vector<size_t> cuts) {
    std::vector<Bytes> chunks;
    size_t at = 0;
    cuts.push_back(stream.size());
    for (size_t cut : cuts) {
        chunks.emplace_back(stream.begin() + std::ptrdiff_t(at), stream.begin() + std::ptrdiff_t(cut));
        at = cut;
    }
    return chunks;
}

std::vector<Bytes> CutEvery(const Bytes& stream, size_t size) {
    std::vector<size_t> cuts;
    for (size_t at = size; at < stream.size(); at += size) cuts.push_back(at);
    return CutAt(stream, cuts);
}

struct Outcome {
    int32_t count = 0;  // what Run returned
    std::vector<Bytes> records;
    size_t replies = 0;
    uint64_t intoReadAhead = 0;
    int receives = 0;
};

// One connection over the scripted channel until its bytes run out.
Outcome Serve(std::vector<Bytes> chunks) {
    auto owned = std::make_unique<ScriptedChannel>(std::move(chunks));
    ScriptedChannel& channel = *owned;
    test::RecordingObserver observer;
    net::RecordMemoryBudget budget(net::TransportLimits{}.recordMemoryBytes);
    Outcome outcome;
    {
        net::ClientConnection connection(std::move(owned), observer, platform::SocketAddress{},
                                         net::ClientConnection::Bounds{budget, 0});
        outcome.count = connection.Run();
        outcome.records = observer.WaitFor(0);
        outcome.replies = channel.sent.size() / 8;  // the observer's replies are 8 bytes each
        outcome.intoReadAhead = channel.intoReadAhead;
        outcome.receives = channel.receives;
    }
    EXPECT_EQ(budget.InUse(), 0u) << "an ended connection holds no record memory";
    return outcome;
}

// Three records, the middle one in three fragments, as the handler sees them
// and as they come on the wire.
struct Stream {
    std::vector<Bytes> records;
    Bytes wire;
};
Stream SmallRecordsWithFragments() {
    Stream s;
    s.records = {NumberedRecord(40, 1), NumberedRecord(90, 2), NumberedRecord(12, 3)};
    s.wire = Joined({s.records[0], test::InFragments(s.records[1], {30, 0}), s.records[2]});
    return s;
}

TEST(ReadAhead, RecordsCutAtEveryByteAreEachHandedOverWhole) {
    const Stream s = SmallRecordsWithFragments();
    for (size_t cut = 1; cut < s.wire.size(); ++cut) {
        SCOPED_TRACE("cut after byte " + std::to_string(cut));
        Outcome o = Serve(CutAt(s.wire, {cut}));
        EXPECT_EQ(o.records, s.records);
        EXPECT_EQ(o.replies, s.records.size());
        EXPECT_EQ(o.count, 0) << "the peer's close ends it";
    }
    for (size_t size : {size_t(1), size_t(3), size_t(5)}) {
        SCOPED_TRACE("in chunks of " + std::to_string(size));
        EXPECT_EQ(Serve(CutEvery(s.wire, size)).records, s.records);
    }
}

TEST(ReadAhead, RecordsAcrossRefillsOfTheBufferArriveWhole) {
    struct Case {
        const char* what;
        std::vector<uint32_t> bodies;  // records of these lengths, back to back
        size_t chunk;                  // what one receive may give at most
    };
    constexpr uint32_t kCapacity = net::ReadAhead::kCapacity;
    const Case cases[] = {
        {"many small records in one receive, cut by the buffer's end", std::vector<uint32_t>(300, 133), 1 << 20},
        {"a record exactly as long as the buffer, then small ones", {kCapacity - 4, 20, 20}, 1 << 20},
        {"a record one byte longer than the buffer between small ones", {20, kCapacity - 3, 20}, 1 << 20},
        {"records of the buffer's length, given a byte short of it", {kCapacity, kCapacity, 8}, kCapacity - 1},
        {"a large record in odd pieces among small ones", {8, 700000, 8, 8}, 65537},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> records;
        for (uint32_t body : c.bodies) records.push_back(NumberedRecord(body, uint8_t(records.size())));
        Outcome o = Serve(CutEvery(Joined(records), c.chunk));
        EXPECT_EQ(o.records, records);
        EXPECT_EQ(o.replies, records.size());
    }
}

TEST(ReadAhead, BurstOfSmallRecordsTakesOneReceiveABufferFull) {
    const std::vector<Bytes> records(32, NumberedRecord(140, 9));  // a GETATTR's size, 32 in flight
    const Bytes wire = Joined(records);
    ASSERT_LT(wire.size(), net::ReadAhead::kCapacity);
    Outcome o = Serve({wire});
    EXPECT_EQ(o.records, records);
    EXPECT_EQ(o.receives, 1) << "one receive for all of them (the next finds the end)";
}

TEST(ReadAhead, LargeRecordIsCopiedThroughTheBufferAtMostOneBufferFull) {
    // The bytes that go through the read-ahead are copied twice; the rest of
    // a large record is received in place.
    struct Case {
        const char* what;
        uint32_t body;
        size_t chunk;
    };
    const Case cases[] = {
        {"64 KiB of WRITE data, all at once", 65536 + 140, 1 << 20},
        {"1 MiB, all at once", net::kStreamBufferSize - 4, 2 << 20},
        {"1 MiB in segments", net::kStreamBufferSize - 4, 1448},
        {"just longer than the buffer", net::ReadAhead::kCapacity + 1, 1 << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes large = NumberedRecord(c.body, 5), small = NumberedRecord(20, 6);
        Outcome o = Serve(CutEvery(Joined({large, small}), c.chunk));
        EXPECT_EQ(o.records, (std::vector<Bytes>{large, small}));
        EXPECT_LE(o.intoReadAhead, net::ReadAhead::kCapacity + small.size());
    }
}

TEST(ReadAhead, MarkPastTheBoundBehindAGoodRecordEndsTheConnectionAfterItsReply) {
    const Bytes good = NumberedRecord(60, 7);
    struct Case {
        const char* what;
        uint32_t mark;
    };
    const Case cases[] = {
        {"a record longer than the input buffer", net::kLastFragment | (net::kStreamBufferSize - 3)},
        {"the largest mark", 0xFFFFFFFFu},
        {"a first fragment longer than the input buffer", net::kStreamBufferSize - 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes bad = {uint8_t(c.mark >> 24), uint8_t(c.mark >> 16), uint8_t(c.mark >> 8), uint8_t(c.mark)};
        // What follows the bad mark is never looked at.
        Outcome o = Serve({Joined({good, bad, NumberedRecord(8, 8)})});
        EXPECT_EQ(o.records, std::vector<Bytes>{good});
        EXPECT_EQ(o.replies, 1u) << "the good record is answered";
        EXPECT_EQ(o.count, int32_t(net::kMarkSize)) << "the bad mark ends the connection";
    }
}

TEST(ReadAhead, NothingBufferedIsHandedOutOnceTheChannelIsEnded) {
    ScriptedChannel channel({Joined({NumberedRecord(8, 1), NumberedRecord(8, 2)})});
    net::ReadAhead input(channel);
    uint8_t mark[4];
    ASSERT_EQ(input.ReceiveExact(mark, 4, platform::Deadline::Never()), 4);
    ASSERT_GT(input.Buffered(), 0u);
    channel.Shutdown();
    uint8_t rest[8];
    EXPECT_EQ(input.ReceiveExact(rest, 8, platform::Deadline::Never()), 0) << "ended reads as closed";
}

// The same through a real socket: what one send puts on the wire arrives
// together (loopback), so the read-ahead meets several records at once.
class ReadAheadOverTcp : public test::ListenerFixture {};

TEST_F(ReadAheadOverTcp, RecordsSentInOneGoAreAllAnsweredAndABadMarkAmongThemEndsTheConnection) {
    struct Case {
        const char* what;
        std::vector<Bytes> records;  // answered
        Bytes tail;                  // sent after them in the same send
        bool ends;
    };
    const Bytes half = NumberedRecord(300, 4);
    const uint32_t tooLong = net::kLastFragment | (net::kStreamBufferSize - 3);
    const Case cases[] = {
        {"several records and the start of one more", {NumberedRecord(40, 1), NumberedRecord(140, 2),
                                                        NumberedRecord(12, 3)}, Bytes(half.begin(), half.begin() + 100),
         false},
        {"a good record and a mark past the bound", {NumberedRecord(60, 5)},
         {uint8_t(tooLong >> 24), uint8_t(tooLong >> 16), uint8_t(tooLong >> 8), uint8_t(tooLong)}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        observer.Clear();
        test::RpcClient client(port);
        ASSERT_TRUE(client.Send(Joined({Joined(c.records), c.tail})));
        for (size_t i = 0; i < c.records.size(); ++i) EXPECT_TRUE(client.ReceiveRecord(10000)) << "reply " << i;
        if (c.ends) {
            EXPECT_TRUE(client.ClosedByPeer(10000));
        } else {
            ASSERT_TRUE(client.Send(Bytes(half.begin() + 100, half.end())));
            EXPECT_TRUE(client.ReceiveRecord(10000)) << "the record begun is finished";
        }
        std::vector<Bytes> expected = c.records;
        if (!c.ends) expected.push_back(half);
        EXPECT_EQ(observer.WaitFor(expected.size()), expected);
    }
}

}  // namespace
