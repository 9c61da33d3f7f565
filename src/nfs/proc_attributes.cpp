// GETATTR, SETATTR and ACCESS: the attributes of one object named by its handle.
#include "nfs/nfs_procedures.h"
#include "nfs/nfs_records.h"

namespace vantry::nfs {

namespace {
// The run-time write-permission change acts only on its write bit.
constexpr uint32_t kWriteBit = 0x80;
constexpr uint32_t kReadBit = 0x100;
constexpr uint32_t kOwnerWriteMode = 0200;

std::optional<platform::ItemRef::TimeToSet> ClientTime(const SetTime& time) {
    if (time.mode != SetTime::kClientTime) return std::nullopt;
    return platform::ItemRef::TimeToSet{int64_t(time.seconds), time.nseconds};
}

// The status of a failed change, unless an earlier one failed already.
void KeepFirstFailure(bool done, uint32_t* status) {
    if (!done && *status == kNfsOk) *status = NfsStatusOfCrtError(platform::LastCrtError());
}
}  // namespace

uint32_t NfsProcedures::GetAttr(Call& call) {
    ResolvedItem object = items_.ReadHandlePath(call.input);
    uint32_t status = object.status;
    PostOpAttr attributes;
    // The status is read once; only when that fails is existence asked.
    if (status == kNfsOk) {
        attributes = items_.GetAttributes(object);
        if (!attributes) status = object.Exists() ? kNfsErrIo : kNfsErrStale;
    }
    call.output.WriteUInt32(status);
    if (status == kNfsOk) WriteFattr3(call.output, *attributes);
    return status;
}

uint32_t NfsProcedures::SetAttr(Call& call) {
    ResolvedItem object = items_.ReadHandlePath(call.input);
    const Sattr3 change = ReadSattr3(call.input);
    const SattrGuard guard = ReadSattrGuard(call.input);

    uint32_t status = object.status;
    if (status == kNfsOk && !object.Exists()) status = kNfsErrNoEnt;
    const PreOpAttr before = items_.ReadBeforeAttributes(object);
    // The change is made only on the object the client expects (its ctime as
    // the client last saw it).
    if (status == kNfsOk && guard.check &&
        (!before || before->ctime.seconds != guard.seconds || before->ctime.nseconds != guard.nseconds))
        status = kNfsErrNotSync;
    if (status == kNfsOk) {
        const platform::ItemRef& item = object.item;
        // The item is read-only exactly when the mode has no owner-write bit.
        // Write permission is given before a size change and taken after it,
        // so that one call may do both; times come last, since a size change
        // moves the last-write time.
        const bool writable = (change.mode & kOwnerWriteMode) != 0;
        auto applyMode = [&] {
            KeepFirstFailure(item.ChangeWritePermission(kReadBit | (writable ? kWriteBit : 0)), &status);
        };
        if (change.setMode && writable) applyMode();
        if (change.setSize) {
            // Forced and closed first: Windows refuses to resize a file held open.
            CloseOpenStream(object.Id());
            KeepFirstFailure(item.SetSize(change.size), &status);
        }
        if (change.setMode && !writable) applyMode();
        const bool accessNow = change.atime.mode == SetTime::kServerTime;
        const bool writeNow = change.mtime.mode == SetTime::kServerTime;
        const auto accessGiven = ClientTime(change.atime);
        const auto writeGiven = ClientTime(change.mtime);
        // Folders keep their times (refused by the file services); a time
        // that cannot be set changes no status.
        if (accessNow || writeNow) (void)item.SetTimesToNow(accessNow, writeNow);
        if (accessGiven || writeGiven) (void)item.SetTimes(accessGiven, writeGiven);
        // uid and gid are read and ignored.
    }
    const PostOpAttr after = items_.GetAttributes(object);
    call.output.WriteUInt32(status);
    WriteWccData(call.output, before, after);
    return status;
}

uint32_t NfsProcedures::Access(Call& call) {
    ResolvedItem object = items_.ReadHandlePath(call.input);
    const uint32_t requested = ReadUInt32(call.input);
    uint32_t status = object.status;
    if (status == kNfsOk && !object.Exists()) status = kNfsErrStale;
    const PostOpAttr attributes = items_.GetAttributes(object);
    call.output.WriteUInt32(status);
    WritePostOpAttr(call.output, attributes);
    // Every requested right is granted.
    if (status == kNfsOk) call.output.WriteUInt32(requested);
    return status;
}

}  // namespace vantry::nfs
