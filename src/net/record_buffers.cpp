/*
 * Keeps two cursors over two page-backed buffers: a read position that runs through the record
 * announced by SetInput, and a write position that builds the reply. Each read goes through
 * Remaining and each write through Room, so both stop at their bounds. The reply's length is the
 * furthest point written, not the write position, so a caller can seek back and patch an earlier
 * value without shortening it. The overflow flag stays set until DiscardFrom clears it.
 */
#include "net/record_buffers.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vantry::net {

// outputMaximum_ copies outputCapacity_, which works because the class declares outputCapacity_
// first and members are initialised in declaration order.
RecordBuffers::RecordBuffers(uint32_t outputCapacity)
    : input_(kStreamBufferSize), output_(std::min(outputCapacity, kStreamBufferSize)),
      outputCapacity_(std::min(outputCapacity, kStreamBufferSize)), outputMaximum_(outputCapacity_) {
    if (!input_.Valid() || !output_.Valid()) throw std::bad_alloc();
}

void RecordBuffers::GiveBackPages(uint32_t keep) {
    input_.Discard(keep);
    output_.Discard(keep);
    // The reach only ever shrinks here: a reply that stayed below keep leaves it as it was.
    outputReach_ = std::min(outputReach_, keep);
}

void RecordBuffers::LimitOutput(uint32_t capacity) { outputCapacity_ = std::min(capacity, outputMaximum_); }

// The reach survives ResetOutput, so a large reply is still noticed here after its length has gone
// back to zero.
void RecordBuffers::GiveBackOutputBeyond(uint32_t keep) {
    if (outputReach_ <= keep) return;
    output_.Discard(keep);
    outputReach_ = keep;
}

void RecordBuffers::SetInput(uint32_t readPosition, uint32_t length) {
    // Clamp the length before the position: Remaining subtracts the two unsigned values and would
    // wrap if the position lay beyond the length.
    inputLength_ = std::min(length, kStreamBufferSize);
    readPosition_ = std::min(readPosition, inputLength_);
}

uint32_t RecordBuffers::Remaining() const { return inputLength_ - readPosition_; }

uint32_t RecordBuffers::ReadBytes(void* destination, uint32_t length) {
    uint32_t count = std::min(length, Remaining());
    if (count > 0) std::memcpy(destination, input_.Data() + readPosition_, count);
    readPosition_ += count;
    return count;
}

const uint8_t* RecordBuffers::ViewBytes(uint32_t length) {
    if (length > Remaining()) return nullptr;
    const uint8_t* view = input_.Data() + readPosition_;
    readPosition_ += length;
    return view;
}

uint32_t RecordBuffers::Skip(uint32_t length) {
    uint32_t count = std::min(length, Remaining());
    readPosition_ += count;
    return count;
}

// Stores the bytes taken, first byte most significant; when fewer than the
// width are left, only those are stored and the rest of the value is kept.
template <typename Number>
uint32_t RecordBuffers::ReadBigEndian(Number* destination) {
    uint8_t scratch[sizeof(Number)] = {};
    uint32_t count = ReadBytes(scratch, sizeof(Number));
    Number value = *destination;
    for (uint32_t i = 0; i < count; ++i) {
        // With two bytes 12 34 left and 0xAABBCCDD in the destination, the shifts are 24 and 16
        // and the result is 0x1234CCDD.
        unsigned shift = 8 * (sizeof(Number) - 1 - i);
        value = Number((value & ~(Number(0xFF) << shift)) | (Number(scratch[i]) << shift));
    }
    *destination = value;
    return count;
}

uint32_t RecordBuffers::ReadUInt32(uint32_t* destination) { return ReadBigEndian(destination); }
uint32_t RecordBuffers::ReadUInt64(uint64_t* destination) { return ReadBigEndian(destination); }

void RecordBuffers::WriteBytes(const void* source, uint32_t length) {
    uint32_t count = std::min(length, Room());
    // What fits is still written, unlike in ReserveBytes, which takes all or nothing.
    if (count < length) overflowed_ = true;
    if (count > 0) std::memcpy(output_.Data() + writePosition_, source, count);
    writePosition_ += count;
    outputLength_ = std::max(outputLength_, writePosition_);
    outputReach_ = std::max(outputReach_, outputLength_);
}

uint8_t* RecordBuffers::ReserveBytes(uint32_t length) {
    if (length > Room()) {
        overflowed_ = true;
        return nullptr;
    }
    uint8_t* reserved = output_.Data() + writePosition_;
    writePosition_ += length;
    outputLength_ = std::max(outputLength_, writePosition_);
    outputReach_ = std::max(outputReach_, outputLength_);
    return reserved;
}

void RecordBuffers::WriteUInt32(uint32_t value) {
    uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
    WriteBytes(bytes, 4);
}

void RecordBuffers::WriteUInt64(uint64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(value >> (56 - 8 * i));
    WriteBytes(bytes, 8);
}

// Moves only the write position, kept inside the buffer.
void RecordBuffers::Seek(int32_t offset, SeekOrigin origin) {
    // Signed 64-bit, so a step back past the start goes negative instead of wrapping: position 4
    // with offset -8 gives -4, clamped to 0.
    int64_t target;
    switch (origin) {
        case SeekOrigin::kBegin: target = offset; break;
        case SeekOrigin::kCurrent: target = int64_t(writePosition_) + offset; break;
        case SeekOrigin::kEnd: target = int64_t(outputLength_) + offset; break;
        default: return;
    }
    writePosition_ = uint32_t(std::clamp<int64_t>(target, 0, outputCapacity_));
}

void RecordBuffers::DiscardFrom(uint32_t position) {
    writePosition_ = std::min(position, outputLength_);
    outputLength_ = writePosition_;
    overflowed_ = false;
}

void RecordBuffers::ResetOutput() { DiscardFrom(0); }

}  // namespace vantry::net
