/*
 * Exercises one object that serves both as a big-endian reader over its input and as a bounded
 * writer over its output. Input is copied straight into the input buffer and then declared with
 * SetInput. Output is judged by three things that move separately: the write position, the length
 * and an overflow flag. Each test builds its own buffers, so no state passes from one to the next.
 */
#include "net/record_buffers.h"

#include <gtest/gtest.h>

#include <cstring>

using vantry::net::RecordBuffers;
using vantry::net::kStreamBufferSize;
using vantry::net::SeekOrigin;

namespace {
// The size is not checked against the input buffer, so the list must fit in it.
void Fill(RecordBuffers& s, std::initializer_list<uint8_t> bytes) {
    std::memcpy(s.InputBuffer(), bytes.begin(), bytes.size());
    s.SetInput(0, uint32_t(bytes.size()));
}
}  // namespace

TEST(StreamSock, ReadsBigEndianAndReportsShortCounts) {
    RecordBuffers s;
    Fill(s, {0x80, 0x00, 0x00, 0x18, 0x01, 0x02});
    uint32_t word = 0;
    EXPECT_EQ(s.ReadUInt32(&word), 4u);
    EXPECT_EQ(word, 0x80000018u);
    // Two bytes left: they land in the most significant positions, the rest is kept.
    word = 0xAAAAAAAA;
    EXPECT_EQ(s.ReadUInt32(&word), 2u);
    EXPECT_EQ(word, 0x0102AAAAu);
    EXPECT_EQ(s.Remaining(), 0u);
    // At the end a read reports 0 bytes and does not throw, so a caller has to compare the count
    // with 4 to notice a cut.
    EXPECT_EQ(s.ReadUInt32(&word), 0u);
}

TEST(StreamSock, ViewsBytesInPlaceOnlyWhenAllRemain) {
    RecordBuffers s;
    Fill(s, {1, 2, 3, 4, 5});
    const uint8_t* view = s.ViewBytes(3);
    ASSERT_EQ(view, s.InputBuffer()) << "the bytes where they lie, not a copy";
    EXPECT_EQ(view[2], 3);
    EXPECT_EQ(s.Remaining(), 2u);
    EXPECT_EQ(s.ViewBytes(3), nullptr);
    EXPECT_EQ(s.Remaining(), 2u) << "nothing taken when too few remain";
    // The refused view left the position at 3, so the last two bytes can still be viewed.
    EXPECT_EQ(s.ViewBytes(2), s.InputBuffer() + 3);
    EXPECT_EQ(s.Remaining(), 0u);
}

TEST(StreamSock, ReadsSixtyFourBitsAndSkipsWhatRemains) {
    RecordBuffers s;
    Fill(s, {0, 0, 0, 1, 0, 0, 0, 2, 9, 9, 9});
    uint64_t value = 0;
    EXPECT_EQ(s.ReadUInt64(&value), 8u);
    EXPECT_EQ(value, 0x0000000100000002ull);
    // Eleven bytes less the eight read leave 3, and the skip returns that number, not the 10 asked
    // for.
    EXPECT_EQ(s.Skip(10), 3u);
    EXPECT_EQ(s.Remaining(), 0u);
}

TEST(StreamSock, SeekPatchesWithoutShorteningTheOutput) {
    RecordBuffers s;
    s.WriteUInt32(0);
    s.WriteUInt64(0x0102030405060708ull);
    EXPECT_EQ(s.OutputLength(), 12u);
    // Going back moves only the position: after the patch it stands at 4 while the length stays
    // 12, so a further write would land on the 64-bit value.
    s.Seek(0, SeekOrigin::kBegin);
    s.WriteUInt32(0x80000018u);
    EXPECT_EQ(s.Tell(), 4u);
    EXPECT_EQ(s.OutputLength(), 12u);
    const uint8_t expected[12] = {0x80, 0, 0, 0x18, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(std::memcmp(s.OutputData(), expected, 12), 0);
}

TEST(StreamSock, WritesStopAtTheEndOfTheBuffer) {
    RecordBuffers s;
    s.Seek(int32_t(kStreamBufferSize - 2), SeekOrigin::kBegin);
    EXPECT_FALSE(s.Overflowed());
    // Two bytes of room take DE and AD, the high half of the word; the rest is dropped.
    s.WriteUInt32(0xDEADBEEF);
    EXPECT_EQ(s.OutputLength(), kStreamBufferSize);
    EXPECT_EQ(s.OutputData()[kStreamBufferSize - 1], 0xAD);
    EXPECT_TRUE(s.Overflowed()) << "the cut write is recorded";
    s.WriteUInt32(1);  // nothing more fits, nothing is written past the end
    EXPECT_EQ(s.OutputLength(), kStreamBufferSize);
    s.Seek(100, SeekOrigin::kEnd);  // a seek past the end stays inside the buffer
    EXPECT_EQ(s.Tell(), kStreamBufferSize);

    // Cutting back to 8 also clears the overflow flag, so the next word fits and ends at 12.
    s.DiscardFrom(8);
    EXPECT_FALSE(s.Overflowed());
    EXPECT_EQ(s.OutputLength(), 8u);
    EXPECT_EQ(s.Tell(), 8u);
    s.WriteUInt32(2);
    EXPECT_EQ(s.OutputLength(), 12u);
    EXPECT_FALSE(s.Overflowed());
}

TEST(StreamSock, ASmallOutputRecordsOverflowUntilReset) {
    RecordBuffers s(6);
    s.WriteUInt32(1);
    EXPECT_FALSE(s.Overflowed());
    // Four of the six bytes are taken, so only half of this word fits.
    s.WriteUInt32(2);
    EXPECT_TRUE(s.Overflowed());
    EXPECT_EQ(s.OutputLength(), 6u);
    s.ResetOutput();
    EXPECT_FALSE(s.Overflowed());
    EXPECT_EQ(s.OutputLength(), 0u);
}

// A reply room narrows what the output takes, never past the buffer made;
// the pages a reply wrote beyond a kept part go back (and read as zero),
// those of a reply that stayed within it are left alone.
TEST(StreamSock, ReplyRoomBoundsTheOutputAndItsPagesBeyondAKeptPartGoBack) {
    RecordBuffers s(1000);
    s.LimitOutput(kStreamBufferSize);
    EXPECT_EQ(s.Room(), 1000u) << "never more than the buffer was made with";
    RecordBuffers r;
    r.LimitOutput(4096);
    EXPECT_EQ(r.Room(), 4096u);
    // Reserving is all or nothing: one byte over the room yields no pointer, yet still counts as
    // an overflow.
    EXPECT_EQ(r.ReserveBytes(4097), nullptr);
    EXPECT_TRUE(r.Overflowed());
    r.ResetOutput();

    constexpr uint32_t kKeep = 64 * 1024;
    struct Case { const char* what; uint32_t written; bool givenBack; };
    for (const Case& c : {Case{"a reply past the kept part", kStreamBufferSize, true},
                          Case{"a reply within it", kKeep - 16, false}}) {
        SCOPED_TRACE(c.what);
        RecordBuffers b;
        b.LimitOutput(kStreamBufferSize);
        uint8_t* bytes = b.ReserveBytes(c.written);
        ASSERT_NE(bytes, nullptr);
        std::memset(bytes, 0x7E, c.written);
        // The reset drops the length but leaves the bytes, so the pages have to be given back by a
        // separate call.
        b.ResetOutput();
        b.GiveBackOutputBeyond(kKeep);
        // Index 65519 is the last byte of the shorter reply, so both cases have written it.
        EXPECT_EQ(b.OutputData()[kKeep - 17], 0x7E) << "the kept part stays";
#ifdef _WIN32
        if (c.givenBack) continue;  // Windows leaves what pages given back read undefined
#endif
        const uint32_t last = c.written - 1;
        EXPECT_EQ(b.OutputData()[last], c.givenBack ? 0 : 0x7E);
    }
}
