// A connection's fixed input and output buffers with XDR reading and writing.
// Reads never pass the input length and report short counts; writes never
// pass the end of the output buffer, and a write cut there is recorded, so
// that a reply that does not fit is never sent as if whole.
//
// Both buffers are pages mapped from the system: a page takes memory only
// once a record or reply reaches it, and GiveBackPages returns the pages a
// large one touched, so an idle connection holds little and a closed one
// nothing.
#pragma once

#include <cstdint>

#include "platform/page_memory.h"

namespace vantry::net {

constexpr uint32_t kStreamBufferSize = 1024 * 1024;

class XdrInput {
public:
    virtual uint32_t ReadUInt32(uint32_t* destination) = 0;
    virtual uint32_t ReadBytes(void* destination, uint32_t length) = 0;
    virtual uint32_t ReadUInt64(uint64_t* destination) = 0;
    virtual uint32_t Skip(uint32_t length) = 0;
    virtual uint32_t Remaining() const = 0;
    // The next length bytes where they lie in the input, the read position
    // moved past them (valid until the next input); null, and nothing
    // taken, when fewer remain. For file data that goes on without a copy.
    virtual const uint8_t* ViewBytes(uint32_t length) = 0;
    virtual ~XdrInput() = default;
};

enum class SeekOrigin : int32_t { kBegin = 0, kCurrent = 1, kEnd = 2 };

// Where a reply is written (XDR, big-endian).
class XdrOutput {
public:
    virtual void WriteUInt32(uint32_t value) = 0;
    virtual void WriteBytes(const void* source, uint32_t length) = 0;
    virtual void WriteUInt64(uint64_t value) = 0;
    virtual void Seek(int32_t offset, SeekOrigin origin) = 0;
    virtual uint32_t Tell() const = 0;
    // True once a write did not fit; cleared by DiscardFrom (and ResetOutput).
    virtual bool Overflowed() const = 0;
    // Bytes that can still be written from the write position on.
    virtual uint32_t Room() const = 0;
    // Drops everything written from position on (the output ends there).
    virtual void DiscardFrom(uint32_t position) = 0;
    // length bytes at the write position for the caller to fill (file data
    // read straight into the reply), the position moved past them; null, and
    // the output overflowed, when they do not fit.
    virtual uint8_t* ReserveBytes(uint32_t length) = 0;
    virtual ~XdrOutput() = default;
};

// A connection's input record and reply buffer.
class RecordBuffers final : public XdrInput, public XdrOutput {
public:
    // The output capacity is kStreamBufferSize; tests may choose a smaller one.
    // Throws std::bad_alloc when the system gives no pages.
    explicit RecordBuffers(uint32_t outputCapacity = kStreamBufferSize);

    uint32_t ReadUInt32(uint32_t* destination) override;
    uint32_t ReadBytes(void* destination, uint32_t length) override;
    uint32_t ReadUInt64(uint64_t* destination) override;
    uint32_t Skip(uint32_t length) override;
    uint32_t Remaining() const override;
    const uint8_t* ViewBytes(uint32_t length) override;

    void WriteUInt32(uint32_t value) override;
    void WriteBytes(const void* source, uint32_t length) override;
    void WriteUInt64(uint64_t value) override;
    void Seek(int32_t offset, SeekOrigin origin) override;
    uint32_t Tell() const override { return writePosition_; }
    bool Overflowed() const override { return overflowed_; }
    uint32_t Room() const override { return writePosition_ < outputCapacity_ ? outputCapacity_ - writePosition_ : 0; }
    void DiscardFrom(uint32_t position) override;
    uint8_t* ReserveBytes(uint32_t length) override;

    // The connection fills the input buffer and then announces its length.
    uint8_t* InputBuffer() { return input_.Data(); }
    void SetInput(uint32_t readPosition, uint32_t length);

    // The reply may take at most capacity bytes from now on (at most what
    // the buffer was made with): the room a call's reply is given.
    void LimitOutput(uint32_t capacity);
    // Returns the output pages beyond the first keep bytes to the system if
    // a reply reached past them (between replies only).
    void GiveBackOutputBeyond(uint32_t keep);

    const uint8_t* OutputData() const { return output_.Data(); }
    uint32_t OutputLength() const { return outputLength_; }
    void ResetOutput();
    // Returns the pages of both buffers beyond the first keep bytes to the
    // system (their contents are gone; call it between records only).
    void GiveBackPages(uint32_t keep);

private:
    template <typename Number>
    uint32_t ReadBigEndian(Number* destination);

    platform::PageMemory input_;
    platform::PageMemory output_;
    uint32_t readPosition_ = 0;
    uint32_t inputLength_ = 0;
    uint32_t writePosition_ = 0;
    uint32_t outputLength_ = 0;
    uint32_t outputCapacity_;
    const uint32_t outputMaximum_;
    uint32_t outputReach_ = 0;  // the furthest any reply wrote since pages were last given back
    bool overflowed_ = false;
};

}  // namespace vantry::net
