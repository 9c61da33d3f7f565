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

// Not mixed: within a volume the keys of files made one after another stay
// near one another, and so do their records where names outlive the process.
uint64_t IdentityKeyOf(uint64_t volume, uint64_t fileLow) { return fileLow ^ VolumeMask(volume); }

uint64_t FileIdOf(const platform::ItemIdentity& identity) {
    uint64_t spread = identity.fileLow ^ VolumeMask(identity.volume);
    if (identity.fileHigh != 0) spread ^= Mix(identity.fileHigh ^ 0xD6E8FEB86659FD93ull);
    const uint64_t fileId = Mix(spread);
    // 0 means "no file" to clients; the one identity it would name shares a
    // fixed value with one other at a chance of 2^-64.
    return fileId != 0 ? fileId : 0x9E3779B97F4A7C15ull;
}

HandleSeal::HandleSeal() {
    security::HandleSecret secret{};
    if (!platform::FillRandom(secret.data(), secret.size())) {
        // Still different per load; only guessing becomes easier.
        std::random_device source;
        for (uint8_t& byte : secret) byte = static_cast<uint8_t>(source());
    }
    mac_ = std::make_shared<const security::HandleMac>(secret);
}

HandleSeal::HandleSeal(const security::HandleSecret& secret)
    : mac_(std::make_shared<const security::HandleMac>(secret)) {}

uint64_t HandleSeal::CheckOf(const platform::ItemIdentity& identity) const {
    uint8_t checked[kCheckedBytes] = {kHandleLayout};
    Store64(identity.volume, checked + 1);
    Store64(identity.fileLow, checked + 9);
    Store64(identity.fileHigh, checked + 17);
    Store64(identity.guard, checked + 25);
    return mac_->Tag(checked, sizeof checked);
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
    // 0 is what a failed MAC gives: never taken as a match.
    return fields.volume == identity.volume && fields.fileLow == identity.fileLow && fields.check != 0 &&
           fields.check == CheckOf(identity);
}

}  // namespace vantry::nfs
