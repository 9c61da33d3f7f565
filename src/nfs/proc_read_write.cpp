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

#include "nfs/nfs_program.h"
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
uint32_t StatusOf(int crtError, const rpc::CVRXRemoteCmd& tracer) {
    if (crtError == platform::kCrtNoError) return kNfsOk;
    tracer.Trace("%s", std::generic_category().message(crtError).c_str());
    return NfsStatusOfCrtError(crtError);
}

void WriteVerifier(rpc::IVRXOutputBuffer& out, const COpenStreams& streams) {
    out.WriteBytes(streams.Verifier(), kWriteVerifierBytes);
}

struct ReadResult {
    uint32_t status = kNfsOk;
    std::vector<uint8_t> data;
    bool eof = false;
};

ReadResult ReadData(COpenStreams& streams, const ResolvedItem& file, uint64_t offset, uint32_t count,
                    const rpc::CVRXRemoteCmd& tracer) {
    ReadResult result;
    result.status = ExistingStatus(file);
    if (result.status != kNfsOk) return result;
    // A shorter reply than asked is what RFC 1813 allows a server.
    result.data.resize(std::min(count, kReadTransferMax));
    size_t got = 0;
    uint64_t size = 0;
    result.status = StatusOf(streams.Read(file.Id(), file.item, offset, result.data.data(), result.data.size(),
                                          &got, &size),
                             tracer);
    result.data.resize(result.status == kNfsOk ? got : 0);
    result.eof = result.status == kNfsOk && (offset >= size || size - offset <= got);
    return result;
}

}  // namespace

void CVRXCmd::CloseOpenStream(uint32_t fileId) { streams_.Close(fileId); }

uint32_t CVRXCmd::Read(Call& call) {
    rpc::IInStream& in = call.input;
    rpc::IVRXOutputBuffer& out = call.output;
    const ResolvedItem file = items_.ReadHandlePath(in);
    const uint64_t offset = ReadUInt64(in);
    const uint32_t count = ReadUInt32(in);
    const ReadResult result = ReadData(streams_, file, offset, count, *this);
    out.WriteUInt32(result.status);
    WritePostOpAttr(out, items_.GetAttributes(file));
    if (result.status != kNfsOk) return result.status;
    out.WriteUInt32(uint32_t(result.data.size()));
    out.WriteUInt32(result.eof ? 1 : 0);
    WriteString3(out, std::string_view(reinterpret_cast<const char*>(result.data.data()), result.data.size()));
    return result.status;
}

uint32_t CVRXCmd::Write(Call& call) {
    rpc::IInStream& in = call.input;
    rpc::IVRXOutputBuffer& out = call.output;
    const ResolvedItem file = items_.ReadHandlePath(in);
    const uint64_t offset = ReadUInt64(in);
    (void)ReadUInt32(in);  // count: the data's own length decides
    const uint32_t stable = ReadUInt32(in);
    VRXCmdDatasInner data;
    ReadOpaque(in, &data);

    uint32_t status = ExistingStatus(file);
    const PreOpAttr before = items_.ReadBeforeAttributes(file);
    // Any mode but UNSTABLE is forced before the reply, and answered FILE_SYNC.
    const bool forced = stable != kUnstable;
    if (status == kNfsOk)
        status = StatusOf(streams_.Write(file.Id(), file.item, offset, data.Data(), data.Length(), forced), *this);
    out.WriteUInt32(status);
    WriteWccData(out, before, items_.GetAttributes(file));
    if (status != kNfsOk) return status;
    out.WriteUInt32(data.Length());
    out.WriteUInt32(forced ? kFileSync : kUnstable);
    WriteVerifier(out, streams_);
    return status;
}

uint32_t CVRXCmd::Commit(Call& call) {
    rpc::IInStream& in = call.input;
    rpc::IVRXOutputBuffer& out = call.output;
    VRXCmdFileHandle handle;
    ReadOpaque(in, &handle);
    const ResolvedItem file = items_.ResolveHandle(handle, false);
    if (!file.localPath.empty()) Trace(" %s ", file.localPath.c_str());
    (void)ReadUInt64(in);  // offset and count: the whole file is forced
    (void)ReadUInt32(in);

    uint32_t status = file.status;
    const PreOpAttr before = items_.ReadBeforeAttributes(file);
    // Forces the stream or, when none is open, the file: nothing written is
    // pending then, and the client's fsync succeeds.
    if (status == kNfsOk) status = StatusOf(streams_.Commit(file.Id(), file.item), *this);
    out.WriteUInt32(status);
    WriteWccData(out, before, items_.GetAttributes(file));
    if (status == kNfsOk) WriteVerifier(out, streams_);
    return status;
}

}  // namespace vantry::nfs
