#include "nfs/nfs_records.h"

namespace vantry::nfs {

namespace {
void WriteTime(rpc::IVRXOutputBuffer& out, const NfsTime3& time) {
    out.WriteUInt32(time.seconds);
    out.WriteUInt32(time.nseconds);
}
}  // namespace

void WriteFattr3(rpc::IVRXOutputBuffer& out, const Fattr3& a) {
    out.WriteUInt32(a.type);
    out.WriteUInt32(a.mode);
    out.WriteUInt32(a.nlink);
    out.WriteUInt32(a.uid);
    out.WriteUInt32(a.gid);
    out.WriteUInt64(a.size);
    out.WriteUInt64(a.used);
    out.WriteUInt32(a.rdevMajor);
    out.WriteUInt32(a.rdevMinor);
    out.WriteUInt64(a.fsid);
    out.WriteUInt64(a.fileid);
    WriteTime(out, a.atime);
    WriteTime(out, a.mtime);
    WriteTime(out, a.ctime);
}

void WritePostOpAttr(rpc::IVRXOutputBuffer& out, const PostOpAttr& attributes) {
    out.WriteUInt32(attributes ? 1 : 0);
    if (attributes) WriteFattr3(out, *attributes);
}

void WritePreOpAttr(rpc::IVRXOutputBuffer& out, const PreOpAttr& attributes) {
    out.WriteUInt32(attributes ? 1 : 0);
    if (!attributes) return;
    out.WriteUInt64(attributes->size);
    WriteTime(out, attributes->mtime);
    WriteTime(out, attributes->ctime);
}

void WriteWccData(rpc::IVRXOutputBuffer& out, const PreOpAttr& before, const PostOpAttr& after) {
    WritePreOpAttr(out, before);
    WritePostOpAttr(out, after);
}

void WriteFileHandle3(rpc::IVRXOutputBuffer& out, const CFileHandle& handle) {
    out.WriteUInt32(kFileHandleSize);
    out.WriteBytes(handle.bytes, kFileHandleSize);
}

void WritePostOpFh3(rpc::IVRXOutputBuffer& out, const std::optional<CFileHandle>& handle) {
    out.WriteUInt32(handle ? 1 : 0);
    if (handle) WriteFileHandle3(out, *handle);
}

void WriteString3(rpc::IVRXOutputBuffer& out, std::string_view text) {
    static const uint8_t kZeros[3] = {};
    const auto length = uint32_t(text.size());
    out.WriteUInt32(length);
    out.WriteBytes(text.data(), length);
    out.WriteBytes(kZeros, (4 - length % 4) % 4);
}

}  // namespace vantry::nfs
