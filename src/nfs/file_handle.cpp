#include "nfs/file_handle.h"

#include <algorithm>
#include <random>

#include "platform/random.h"

namespace vantry::nfs {

namespace {

uint64_t Load64(const uint8_t* bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < 8; ++i) value |= uint64_t(bytes[i]) << (8 * i);
    return value;
}

void Store64(uint64_t value, uint8_t* bytes) {
    for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t RotateLeft(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

// The finalizer of SplitMix64: a bijection of 64-bit values that maps 0 to 0.
uint64_t Mix(uint64_t value) {
    value ^= value >> 30;
    value *= 0xBF58476D1CE4E5B9ull;
    value ^= value >> 27;
    value *= 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// Fixed, so fileids stay the same in every load.
uint64_t VolumeMask(uint64_t volume) { return Mix(volume ^ 0x9E3779B97F4A7C15ull); }

// Bytes the check value covers: the layout, then the four halves of the identity.
constexpr size_t kCheckedBytes = 1 + 4 * 8;

}  // namespace

std::optional<HandleFields> ReadHandleFields(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length < kIssuedHandleBytes || length > kFileHandleSize) return std::nullopt;
    if (bytes[0] != kHandleLayout) return std::nullopt;
    auto zero = [](uint8_t b) { return b == 0; };
    if (!std::all_of(bytes + 1, bytes + kHandleVolumeOffset, zero) ||
        !std::all_of(bytes + kHandleReservedOffset, bytes + kHandleCheckOffset, zero) ||
        !std::all_of(bytes + kIssuedHandleBytes, bytes + length, zero))
        return std::nullopt;
    HandleFields fields;
    fields.volume = Load64(bytes + kHandleVolumeOffset);
    fields.fileLow = Load64(bytes + kHandleFileIdOffset);
    fields.check = Load64(bytes + kHandleCheckOffset);
    return fields;
}

uint64_t IdentityKeyOf(uint64_t volume, uint64_t fileLow) { return Mix(fileLow ^ VolumeMask(volume)); }

uint64_t FileIdOf(const platform::ItemIdentity& identity) {
    uint64_t spread = identity.fileLow ^ VolumeMask(identity.volume);
    if (identity.fileHigh != 0) spread ^= Mix(identity.fileHigh ^ 0xD6E8FEB86659FD93ull);
    const uint64_t fileId = Mix(spread);
    // 0 means "no file" to clients; the one identity it would name shares a
    // fixed value with one other at a chance of 2^-64.
    return fileId != 0 ? fileId : 0x9E3779B97F4A7C15ull;
}

uint64_t SipHash24(const uint8_t key[16], const uint8_t* data, size_t length) {
    const uint64_t k0 = Load64(key), k1 = Load64(key + 8);
    uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
    uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
    auto round = [&] {
        v0 += v1; v1 = RotateLeft(v1, 13); v1 ^= v0; v0 = RotateLeft(v0, 32);
        v2 += v3; v3 = RotateLeft(v3, 16); v3 ^= v2;
        v0 += v3; v3 = RotateLeft(v3, 21); v3 ^= v0;
        v2 += v1; v1 = RotateLeft(v1, 17); v1 ^= v2; v2 = RotateLeft(v2, 32);
    };
    auto absorb = [&](uint64_t word) {
        v3 ^= word;
        round();
        round();
        v0 ^= word;
    };
    const size_t whole = length - length % 8;
    for (size_t at = 0; at < whole; at += 8) absorb(Load64(data + at));
    uint64_t last = uint64_t(length & 0xff) << 56;
    for (size_t i = 0; i < length % 8; ++i) last |= uint64_t(data[whole + i]) << (8 * i);
    absorb(last);
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

HandleSeal::HandleSeal() {
    if (!platform::FillRandom(key_, sizeof key_)) {
        // Still different per load; only guessing becomes easier.
        std::random_device source;
        for (uint8_t& byte : key_) byte = static_cast<uint8_t>(source());
    }
}

HandleSeal::HandleSeal(const uint8_t key[16]) { std::copy(key, key + sizeof key_, key_); }

uint64_t HandleSeal::CheckOf(const platform::ItemIdentity& identity) const {
    uint8_t checked[kCheckedBytes] = {kHandleLayout};
    Store64(identity.volume, checked + 1);
    Store64(identity.fileLow, checked + 9);
    Store64(identity.fileHigh, checked + 17);
    Store64(identity.guard, checked + 25);
    return SipHash24(key_, checked, sizeof checked);
}

FileHandle HandleSeal::Make(const platform::ItemIdentity& identity) const {
    FileHandle handle;
    handle.bytes[0] = kHandleLayout;
    Store64(identity.volume, handle.bytes + kHandleVolumeOffset);
    Store64(identity.fileLow, handle.bytes + kHandleFileIdOffset);
    Store64(CheckOf(identity), handle.bytes + kHandleCheckOffset);
    return handle;
}

bool HandleSeal::Matches(const HandleFields& fields, const platform::ItemIdentity& identity) const {
    return fields.volume == identity.volume && fields.fileLow == identity.fileLow &&
           fields.check == CheckOf(identity);
}

}  // namespace vantry::nfs
