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
#include "rpc/reply_room.h"

namespace vantry::nfs {

namespace {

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

}  // namespace

void NfsProcedures::CloseOpenStream(uint32_t fileId) { streams_.Close(fileId); }

ReadResult NfsProcedures::Read(const ReadArgs& args, rpc::ReplyRoom& room) {
    const ResolvedItem file = items_.ResolveHandle(args.file, true);
    // A shorter reply than asked is what RFC 1813 allows a server.
    const uint32_t count = std::min(args.count, kReadTransferMax);
    ReadResult result;
    result.status = ExistingStatus(file);
    // The attributes are read before the data (a read changes at most the
    // access time), so the fields before the data have a known length and
    // the data is read straight into its place in the reply.
    result.attributes = items_.GetAttributes(file);
    if (result.status != kNfsOk) return result;
    uint8_t* data = room.Reserve(ReadFieldsBytes(result.attributes), count);
    if (data == nullptr) return result;  // the reply cannot hold it: the call is answered as too large
    result.data = data;
    size_t got = 0;
    uint64_t size = 0;
    result.status = StatusOf(streams_.Read(file.Id(), file.item, args.offset, data, count, &got, &size), *this);
    result.count = uint32_t(got);
    result.eof = args.offset >= size || size - args.offset <= got;
    return result;
}

WriteResult NfsProcedures::Write(const WriteArgs& args) {
    const ResolvedItem file = items_.ResolveHandle(args.file, true);
    // A longer write than announced is cut to it, and the reply says how much went in.
    const uint32_t length = std::min(args.length, kWriteTransferMax);
    WriteResult result;
    result.status = ExistingStatus(file);
    result.before = items_.ReadBeforeAttributes(file);
    // DATA_SYNC and FILE_SYNC are forced before the reply, and answered FILE_SYNC.
    const bool forced = args.stable != kUnstable;
    if (result.status == kNfsOk)
        result.status = StatusOf(
            streams_.Write(file.Id(), file.item, args.offset, args.data, length, forced, &result.verifier), *this);
    result.after = items_.GetAttributes(file);
    result.count = length;
    result.committed = forced ? kFileSync : kUnstable;
    return result;
}

CommitResult NfsProcedures::Commit(const CommitArgs& args) {
    const ResolvedItem file = items_.ResolveHandle(args.file, false);
    if (!file.localPath.empty()) Trace(" %s ", file.localPath.c_str());
    CommitResult result;
    result.status = file.status;
    result.before = items_.ReadBeforeAttributes(file);
    // Forces the stream or, when none is open, the file: nothing written is
    // pending then, and the client's fsync succeeds.
    if (result.status == kNfsOk) result.status = StatusOf(streams_.Commit(file.Id(), file.item, &result.verifier), *this);
    result.after = items_.GetAttributes(file);
    return result;
}

}  // namespace vantry::nfs
