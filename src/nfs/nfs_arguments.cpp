/*
 * Builds the larger argument items from two integer readers that turn a short read into
 * DecodeFailure. Optional items begin with a discriminant that decides whether more words are
 * consumed, so each reader must take exactly what the call holds or the next one starts in the
 * wrong place. The name check is separate from decoding and works on the bytes already copied.
 */
#include "nfs/nfs_arguments.h"

namespace vantry::nfs {

void XdrOpaque::Resize(uint32_t n) {
    bytes_.assign(n, 0);
    length_ = n;
}

void Filename3::Resize(uint32_t n) {
    // Widened before adding: in 32 bits, n = 0xFFFFFFFF plus 1 would be 0. The extra zero byte is
    // not counted in length_.
    bytes_.assign(size_t(n) + 1, 0);
    length_ = n;
}

uint32_t ReadUInt32(net::XdrInput& input) {
    uint32_t value = 0;
    if (input.ReadUInt32(&value) != sizeof value) throw DecodeFailure{};
    return value;
}

uint64_t ReadUInt64(net::XdrInput& input) {
    uint64_t value = 0;
    if (input.ReadUInt64(&value) != sizeof value) throw DecodeFailure{};
    return value;
}

void ReadOpaque(net::XdrInput& input, XdrOpaque* data) {
    const uint32_t length = ReadUInt32(input);
    const uint32_t padding = (4 - length % 4) % 4;
    // The first test keeps the subtraction from going below zero. Adding instead could wrap:
    // length 0xFFFFFFFE with padding 2 sums to 0 and would pass.
    if (length > input.Remaining() || padding > input.Remaining() - length) throw DecodeFailure{};
    // Resize is virtual, so a Filename3 gets its terminating zero here, beyond the bytes read
    // next.
    data->Resize(length);
    if (input.ReadBytes(data->Data(), length) != length) throw DecodeFailure{};
    if (input.Skip(padding) != padding) throw DecodeFailure{};
}

namespace {

SetTime ReadSetTime(net::XdrInput& input) {
    SetTime time;
    time.mode = ReadUInt32(input);
    if (time.mode == SetTime::kClientTime) {
        time.seconds = ReadUInt32(input);
        time.nseconds = ReadUInt32(input);
    } else if (time.mode != SetTime::kServerTime) {
        // Unknown modes are folded into kDontChange with no further words read, so callers see
        // only the three named values.
        time.mode = SetTime::kDontChange;
    }
    return time;
}

// When the flag is not 1, no value word is consumed and *value is left as it was.
void ReadOptional32(net::XdrInput& input, bool* set, uint32_t* value) {
    *set = ReadUInt32(input) == 1;
    if (*set) *value = ReadUInt32(input);
}

}  // namespace

Sattr3 ReadSattr3(net::XdrInput& input) {
    Sattr3 attributes;
    ReadOptional32(input, &attributes.setMode, &attributes.mode);
    ReadOptional32(input, &attributes.setUid, &attributes.uid);
    ReadOptional32(input, &attributes.setGid, &attributes.gid);
    attributes.setSize = ReadUInt32(input) == 1;
    if (attributes.setSize) attributes.size = ReadUInt64(input);
    attributes.atime = ReadSetTime(input);
    attributes.mtime = ReadSetTime(input);
    return attributes;
}

SattrGuard ReadSattrGuard(net::XdrInput& input) {
    SattrGuard guard;
    guard.check = ReadUInt32(input) == 1;
    if (guard.check) {
        guard.seconds = ReadUInt32(input);
        guard.nseconds = ReadUInt32(input);
    }
    return guard;
}

void ReadDirOpArgs(net::XdrInput& input, DirOpArgs* args) {
    ReadOpaque(input, &args->directory);
    ReadOpaque(input, &args->name);
}

size_t Utf16UnitsOfUtf8(std::string_view text) {
    size_t units = 0;
    for (unsigned char byte : text) {
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte adds nothing
        // C3 A9 counts 1 + 0 = 1 unit; F0 9F 98 80 counts 2.
        units += byte >= 0xF0 ? 2 : 1;       // four-byte sequences need a surrogate pair
    }
    return units;
}

uint32_t CheckFileName(std::string_view name) {
    // The explicit length 3 keeps the NUL in the search set; without it the set would end before
    // the NUL.
    if (name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return kNfsErrInval;
    // No UTF-8 text of kMaxNameUnits units takes more than three bytes a unit,
    // so stray continuation bytes (which count nothing) cannot pass a longer name.
    if (name.size() > 3 * kMaxNameUnits || Utf16UnitsOfUtf8(name) > kMaxNameUnits) return kNfsErrNameTooLong;
    return kNfsOk;
}

}  // namespace vantry::nfs
