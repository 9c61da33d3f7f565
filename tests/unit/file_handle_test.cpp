// What a handle's check value and an identity's fileid promise: HMAC-SHA-256
// cut to 64 bits (handles kept by clients across restarts and updates depend
// on it), check values that change with any part of the identity and
// with the key, and fileids that are never 0 and never shared within a
// volume, nor, in practice, across volumes.
#include "nfs/file_handle.h"

#include <gtest/gtest.h>

#include <set>

namespace {
using vantry::nfs::FileIdOf;
using vantry::nfs::HandleSeal;
using vantry::nfs::ReadHandleFields;
using vantry::platform::ItemIdentity;

// HMAC-SHA-256 with the key 00..1f over "Hi There" (RFC 4231's message),
// its first 8 bytes read little-endian.
TEST(HandleCheckValue, IsTheFirstEightBytesOfHmacSha256) {
    vantry::security::HandleSecret key{};
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i);
    const uint8_t message[] = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
    EXPECT_EQ(vantry::security::HandleMac(key).Tag(message, sizeof message), 0x3a9d3002ec398627ull);
}

TEST(HandleCheckValue, AnyPartOfTheIdentityOrAnotherKeyGivesAnotherHandle) {
    vantry::security::HandleSecret key{1, 2, 3};
    const HandleSeal seal(key);
    ItemIdentity base;
    base.volume = 0x803, base.fileLow = 1234, base.fileHigh = 0, base.guard = 1700000000123456789ull;
    const auto fields = ReadHandleFields(seal.Make(base).bytes, vantry::nfs::kFileHandleSize);
    ASSERT_TRUE(fields);
    EXPECT_TRUE(seal.Matches(*fields, base));
    ItemIdentity changed[4] = {base, base, base, base};
    changed[0].volume += 1, changed[1].fileLow += 1, changed[2].fileHigh = 1, changed[3].guard += 1;
    for (const ItemIdentity& other : changed) EXPECT_FALSE(seal.Matches(*fields, other));
    key[31] = 9;
    EXPECT_FALSE(HandleSeal(key).Matches(*fields, base)) << "another key";
}

TEST(FileIds, NeverZeroAndNeverSharedWithinAVolumeNorAcrossTwo) {
    std::set<uint64_t> seen;
    for (uint64_t volume : {uint64_t(0), uint64_t(0x803), uint64_t(0x804)})
        for (uint64_t file = 0; file < 20000; ++file) {
            ItemIdentity identity;
            identity.volume = volume, identity.fileLow = file;
            const uint64_t id = FileIdOf(identity);
            EXPECT_NE(id, 0u);
            EXPECT_TRUE(seen.insert(id).second) << volume << " " << file;
        }
    ItemIdentity wide;
    wide.volume = 0x803, wide.fileLow = 7;
    const uint64_t narrow = FileIdOf(wide);
    wide.fileHigh = 1;
    EXPECT_NE(FileIdOf(wide), narrow) << "the high half of a 128-bit file id counts";
    wide.guard = 5;
    EXPECT_EQ(FileIdOf(wide), FileIdOf(ItemIdentity{0x803, 7, 1, 0})) << "the guard is no part of the fileid";
}

}  // namespace
