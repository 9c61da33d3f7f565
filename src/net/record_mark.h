// Record marking of ONC RPC over TCP (RFC 5531, section 11): every fragment
// of a record starts with a 4-byte mark, its length in the low 31 bits and
// the last-fragment bit on top.
#pragma once

#include <cstdint>

namespace vantry::net {

constexpr uint32_t kMarkSize = 4;
constexpr uint32_t kLastFragment = 0x80000000u;

constexpr uint32_t FragmentLength(uint32_t mark) { return mark & ~kLastFragment; }
constexpr bool IsLastFragment(uint32_t mark) { return (mark & kLastFragment) != 0; }
// The mark of a record sent as one fragment of length bytes.
constexpr uint32_t MarkOfWholeRecord(uint32_t length) { return length | kLastFragment; }

// A mark as it lies on the wire: four bytes, most significant first.
constexpr uint32_t ReadMark(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
}
inline void WriteMark(uint8_t* bytes, uint32_t mark) {
    for (int i = 0; i < 4; ++i) bytes[i] = uint8_t(mark >> (24 - 8 * i));
}

}  // namespace vantry::net
