// XDR reading from bytes in memory (a record the transport looked at before
// any call buffer was made for it).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "net/record_buffers.h"

namespace vantry::net {

// Walks borrowed bytes, which must outlive the reader, with one cursor that only moves forward.
// The integer reads and ViewBytes take all they need or nothing, returning 0 or null; ReadBytes
// and Skip take what is left and return that count.
class XdrBytes final : public XdrInput {
public:
    explicit XdrBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    uint32_t ReadUInt32(uint32_t* destination) override {
        const uint8_t* at = ViewBytes(4);
        if (at == nullptr) return 0;
        *destination = uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
        return 4;
    }
    uint32_t ReadUInt64(uint64_t* destination) override {
        uint32_t high = 0, low = 0;
        // Checked before either half is read, so a short input leaves the cursor alone: with 6
        // bytes left, reading high would already have used up 4.
        if (Remaining() < 8) return 0;
        ReadUInt32(&high);
        ReadUInt32(&low);
        *destination = uint64_t(high) << 32 | low;
        return 8;
    }
    uint32_t ReadBytes(void* destination, uint32_t length) override {
        const uint32_t count = length < Remaining() ? length : Remaining();
        std::memcpy(destination, bytes_.data() + at_, count);
        at_ += count;
        return count;
    }
    uint32_t Skip(uint32_t length) override {
        const uint32_t count = length < Remaining() ? length : Remaining();
        at_ += count;
        return count;
    }
    // Cannot wrap below zero: every advance of at_ is checked or clamped against this value first.
    uint32_t Remaining() const override { return uint32_t(bytes_.size() - at_); }
    const uint8_t* ViewBytes(uint32_t length) override {
        if (Remaining() < length) return nullptr;
        const uint8_t* view = bytes_.data() + at_;
        at_ += length;
        return view;
    }

private:
    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

}  // namespace vantry::net
