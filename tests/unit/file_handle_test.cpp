// What a handle's check value and an identity's fileid promise: SipHash-2-4
// as published, check values that change with any part of the identity and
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

// The test vector of the SipHash paper (Aumasson and Bernstein, appendix A):
// key 00..0f, the 15 bytes 00..0e.
TEST(HandleCheckValue, SipHashGivesThePublishedValue) {
    uint8_t key[16], message[15];
    for (int i = 0; i < 16; ++i) key[i] = uint8_t(i);
    for (int i = 0; i < 15; ++i) message[i] = uint8_t(i);
    EXPECT_EQ(vantry::nfs::SipHash24(key, message, sizeof message), 0xa129ca6149be45e5ull);
}

TEST(HandleCheckValue, AnyPartOfTheIdentityOrAnotherKeyGivesAnotherHandle) {
    uint8_t key[16] = {1, 2, 3};
    const HandleSeal seal(key);
    ItemIdentity base;
    base.volume = 0x803, base.fileLow = 1234, base.fileHigh = 0, base.guard = 1700000000123456789ull;
    const auto fields = ReadHandleFields(seal.Make(base).bytes, vantry::nfs::kFileHandleSize);
    ASSERT_TRUE(fields);
    EXPECT_TRUE(seal.Matches(*fields, base));
    ItemIdentity changed[4] = {base, base, base, base};
    changed[0].volume += 1, changed[1].fileLow += 1, changed[2].fileHigh = 1, changed[3].guard += 1;
    for (const ItemIdentity& other : changed) EXPECT_FALSE(seal.Matches(*fields, other));
    key[15] = 9;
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
