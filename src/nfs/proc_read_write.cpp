// READ, WRITE and COMMIT: file data, through the open-stream table. Unstable
// writes are in the file when WRITE answers (so READ and the attributes see
// them) and are forced to stable storage by COMMIT; stable writes are forced
// before WRITE answers. The table is keyed by the id of the handle that
// resolved, the same in WRITE and COMMIT; a handle that does not resolve
// never reaches it.
#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include "nfs/nfs_procedures.h"
#include "nfs/nfs_records.h"
#include "nfs/transfer_sizes.h"

namespace vantry::nfs {

namespace {

enum StableHow : uint32_t { kUnstable = 0, kDataSync = 1, kFileSync = 2 };

// Status of a handle whose object must exist for the call.
uint32_t ExistingStatus(const ResolvedItem& file) {
    if (!file.Usable()) return file.status;
    return file.Exists() ? kNfsOk : kNfsErrNoEnt;
}

// A failure traces the run-time error's text before the frame adds the status name.
uint32_t StatusOf(int crtError, const rpc::RpcProgram& tracer) {
    if (crtError == platform::kCrtNoError) return kNfsOk;
    // The quota error is this layer's own number, which the system's texts do not know.
    tracer.Trace("%s", crtError == platform::kCrtQuota ? "Disk quota exceeded"
                                                        : std::generic_category().message(crtError).c_str());
    return NfsStatusOfCrtError(crtError);
}

// WRITE's data: an opaque left where it lies in the call's record, so it
// goes from there to the file with no copy.
struct DataInPlace {
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
};

DataInPlace ReadDataInPlace(net::XdrInput& in) {
    DataInPlace data;
    data.length = ReadUInt32(in);
    const uint32_t padding = (4 - data.length % 4) % 4;
    data.bytes = in.ViewBytes(data.length);
    if (data.bytes == nullptr || in.Skip(padding) != padding) throw DecodeFailure{};
    return data;
}

void WriteVerifier(net::XdrOutput& out, const OpenStreams::WriteVerifier& verifier) {
    out.WriteBytes(verifier.data(), kWriteVerifierBytes);
}

}  // namespace

void NfsProcedures::CloseOpenStream(uint32_t fileId) { streams_.Close(fileId); }

uint32_t NfsProcedures::Read(Call& call) {
    net::XdrInput& in = call.input;
    net::XdrOutput& out = call.output;
    const ResolvedItem file = items_.ReadHandlePath(in);
    const uint64_t offset = ReadUInt64(in);
    // A shorter reply than asked is what RFC 1813 allows a server.
    const uint32_t count = std::min(ReadUInt32(in), kReadTransferMax);
    uint32_t status = ExistingStatus(file);
    // The attributes are read before the data (a read changes at most the
    // access time), so the fields before the data have a known length and
    // the data is read straight into its place in the reply.
    const PostOpAttr attributes = items_.GetAttributes(file);
    const uint32_t bodyStart = out.Tell();
    if (status == kNfsOk) {
        const uint32_t fieldsLength = 4 + (attributes ? kPostOpAttrBytes : 4) + 4 + 4 + 4;
        out.Seek(int32_t(fieldsLength), net::SeekOrigin::kCurrent);
        uint8_t* data = out.ReserveBytes(count);
        if (data == nullptr) return status;  // the frame answers that the reply does not fit
        size_t got = 0;
        uint64_t size = 0;
        status = StatusOf(streams_.Read(file.Id(), file.item, offset, data, count, &got, &size), *this);
        if (status == kNfsOk) {
            const bool eof = offset >= size || size - offset <= got;
            const uint8_t zeros[3] = {};
            out.DiscardFrom(bodyStart + fieldsLength + uint32_t(got));
            out.WriteBytes(zeros, uint32_t((4 - got % 4) % 4));  // the opaque's padding
            const uint32_t end = out.Tell();
            out.Seek(int32_t(bodyStart), net::SeekOrigin::kBegin);
            out.WriteUInt32(status);
            WritePostOpAttr(out, attributes);
            out.WriteUInt32(uint32_t(got));
            out.WriteUInt32(eof ? 1 : 0);
            out.WriteUInt32(uint32_t(got));  // the opaque's length; its bytes are in place
            out.Seek(int32_t(end), net::SeekOrigin::kBegin);
            return status;
        }
        out.DiscardFrom(bodyStart);
    }
    out.WriteUInt32(status);
    WritePostOpAttr(out, attributes);
    return status;
}

uint32_t NfsProcedures::Write(Call& call) {
    net::XdrInput& in = call.input;
    net::XdrOutput& out = call.output;
    const ResolvedItem file = items_.ReadHandlePath(in);
    const uint64_t offset = ReadUInt64(in);
    const uint32_t count = ReadUInt32(in);
    const uint32_t stable = ReadUInt32(in);
    const DataInPlace data = ReadDataInPlace(in);
    // A count that is not the data's length, or an unknown stable_how, is a
    // call that cannot be understood: nothing is written.
    if (count != data.length || stable > kFileSync) throw DecodeFailure{};
    // A longer write than announced is cut to it, and the reply says how much went in.
    const uint32_t length = std::min(count, kWriteTransferMax);

    uint32_t status = ExistingStatus(file);
    const PreOpAttr before = items_.ReadBeforeAttributes(file);
    // DATA_SYNC and FILE_SYNC are forced before the reply, and answered FILE_SYNC.
    const bool forced = stable != kUnstable;
    OpenStreams::WriteVerifier verifier{};
    if (status == kNfsOk)
        status = StatusOf(streams_.Write(file.Id(), file.item, offset, data.bytes, length, forced, &verifier), *this);
    out.WriteUInt32(status);
    WriteWccData(out, before, items_.GetAttributes(file));
    if (status != kNfsOk) return status;
    out.WriteUInt32(length);
    out.WriteUInt32(forced ? kFileSync : kUnstable);
    WriteVerifier(out, verifier);
    return status;
}

uint32_t NfsProcedures::Commit(Call& call) {
    net::XdrInput& in = call.input;
    net::XdrOutput& out = call.output;
    NfsFh3 handle;
    ReadOpaque(in, &handle);
    const ResolvedItem file = items_.ResolveHandle(handle, false);
    if (!file.localPath.empty()) Trace(" %s ", file.localPath.c_str());
    (void)ReadUInt64(in);  // offset and count: the whole file is forced
    (void)ReadUInt32(in);

    uint32_t status = file.status;
    const PreOpAttr before = items_.ReadBeforeAttributes(file);
    // Forces the stream or, when none is open, the file: nothing written is
    // pending then, and the client's fsync succeeds.
    OpenStreams::WriteVerifier verifier{};
    if (status == kNfsOk) status = StatusOf(streams_.Commit(file.Id(), file.item, &verifier), *this);
    out.WriteUInt32(status);
    WriteWccData(out, before, items_.GetAttributes(file));
    if (status == kNfsOk) WriteVerifier(out, verifier);
    return status;
}

}  // namespace vantry::nfs
