// The part of a reply body an act fills itself, before the encoder writes
// the rest around it: file data read straight into its place, or a page of
// entries sized to what the reply can hold.
#pragma once

#include <cstdint>

#include "net/record_buffers.h"

namespace vantry::rpc {

class ReplyRoom {
public:
    virtual ~ReplyRoom() = default;
    // Bytes the whole reply body may take.
    virtual uint32_t Size() const = 0;
    // count bytes at offset bytes from the body's start, for the act to fill;
    // null when the reply cannot hold them (the reply is then refused as too
    // large). The encoder writes the fields before them and steps over them.
    virtual uint8_t* Reserve(uint32_t offset, uint32_t count) = 0;
};

// The room of the reply being written to an output, from its write position on.
class OutputReplyRoom final : public ReplyRoom {
public:
    explicit OutputReplyRoom(net::XdrOutput& output)
        : output_(output), bodyStart_(output.Tell()), size_(output.Room()) {}

    uint32_t Size() const override { return size_; }
    uint8_t* Reserve(uint32_t offset, uint32_t count) override {
        output_.Seek(int32_t(bodyStart_ + offset), net::SeekOrigin::kBegin);
        uint8_t* reserved = output_.ReserveBytes(count);
        // The encoder starts at the body's start, as it would without the room.
        output_.Seek(int32_t(bodyStart_), net::SeekOrigin::kBegin);
        return reserved;
    }

private:
    net::XdrOutput& output_;
    const uint32_t bodyStart_;
    const uint32_t size_;
};

}  // namespace vantry::rpc
