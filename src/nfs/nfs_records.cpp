/*
 * Encodes the records shared by the replies as big-endian XDR words. Attribute records are first
 * built in a stack buffer sized by the constants of the header and then written once, while
 * handles and strings go straight to the output. An optional record begins with a word of 1 or 0,
 * and when that is 0 nothing follows it.
 */
#include "nfs/nfs_records.h"

namespace vantry::nfs {

namespace {

// XDR words put into a record's bytes, so that a whole record goes out in one
// write instead of one virtual call per word.
class XdrBytes {
public:
    // Nothing here checks bounds: the caller's array must hold every word put into it.
    explicit XdrBytes(uint8_t* at) : at_(at) {}
    void Put32(uint32_t value) {
        at_[0] = uint8_t(value >> 24);
        at_[1] = uint8_t(value >> 16);
        at_[2] = uint8_t(value >> 8);
        at_[3] = uint8_t(value);
        at_ += 4;
    }
    // The high word goes first, so 0x0000000100000002 is sent as the words 1 and 2.
    void Put64(uint64_t value) {
        Put32(uint32_t(value >> 32));
        Put32(uint32_t(value));
    }
    void PutTime(const NfsTime3& time) {
        Put32(time.seconds);
        Put32(time.nseconds);
    }

private:
    uint8_t* at_;
};

// The field order is the wire order, and the sizes must add up to kFattr3Bytes: five words (20),
// two 64-bit values (16), two words (8), two 64-bit values (16) and three times (24) make 84.
void PutFattr3(XdrBytes& out, const Fattr3& a) {
    out.Put32(a.type);
    out.Put32(a.mode);
    out.Put32(a.nlink);
    out.Put32(a.uid);
    out.Put32(a.gid);
    out.Put64(a.size);
    out.Put64(a.used);
    out.Put32(a.rdevMajor);
    out.Put32(a.rdevMinor);
    out.Put64(a.fsid);
    out.Put64(a.fileid);
    out.PutTime(a.atime);
    out.PutTime(a.mtime);
    out.PutTime(a.ctime);
}

}  // namespace

void WriteFattr3(net::XdrOutput& out, const Fattr3& attributes) {
    uint8_t bytes[kFattr3Bytes];
    XdrBytes encoder(bytes);
    PutFattr3(encoder, attributes);
    out.WriteBytes(bytes, sizeof bytes);
}

void WritePostOpAttr(net::XdrOutput& out, const PostOpAttr& attributes) {
    uint8_t bytes[kPostOpAttrBytes];
    XdrBytes encoder(bytes);
    encoder.Put32(attributes ? 1 : 0);
    if (attributes) PutFattr3(encoder, *attributes);
    // Absent attributes leave the rest of the buffer unset, so only the 4 bytes of the flag are
    // sent instead of 88.
    out.WriteBytes(bytes, attributes ? kPostOpAttrBytes : 4);
}

void WritePreOpAttr(net::XdrOutput& out, const PreOpAttr& attributes) {
    uint8_t bytes[4 + kWccAttrBytes];
    XdrBytes encoder(bytes);
    encoder.Put32(attributes ? 1 : 0);
    if (attributes) {
        encoder.Put64(attributes->size);
        encoder.PutTime(attributes->mtime);
        encoder.PutTime(attributes->ctime);
    }
    out.WriteBytes(bytes, attributes ? sizeof bytes : 4);
}

void WriteWccData(net::XdrOutput& out, const PreOpAttr& before, const PostOpAttr& after) {
    WritePreOpAttr(out, before);
    WritePostOpAttr(out, after);
}

void WriteFileHandle3(net::XdrOutput& out, const FileHandle& handle) {
    out.WriteUInt32(kFileHandleSize);
    out.WriteBytes(handle.bytes, kFileHandleSize);
}

void WritePostOpFh3(net::XdrOutput& out, const std::optional<FileHandle>& handle) {
    out.WriteUInt32(handle ? 1 : 0);
    if (handle) WriteFileHandle3(out, *handle);
}

void WriteString3(net::XdrOutput& out, std::string_view text) {
    static const uint8_t kZeros[3] = {};
    const auto length = uint32_t(text.size());
    out.WriteUInt32(length);
    out.WriteBytes(text.data(), length);
    // The outer remainder turns 4 into 0 for a length already aligned: 5 bytes get 3 zeros, 8 get
    // none.
    out.WriteBytes(kZeros, (4 - length % 4) % 4);
}

}  // namespace vantry::nfs
