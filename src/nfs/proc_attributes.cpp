// GETATTR, SETATTR and ACCESS: the attributes of one object named by its handle.
#include "nfs/nfs_procedures.h"
#include "nfs/nfs_records.h"

namespace vantry::nfs {

namespace {
// The run-time write-permission change acts only on its write bit.

std::optional<platform::ItemRef::TimeToSet> ClientTime(const SetTime& time) {
    if (time.mode != SetTime::kClientTime) return std::nullopt;
    return platform::ItemRef::TimeToSet{int64_t(time.seconds), time.nseconds};
}

// The status of a failed change, unless an earlier one failed already.
void KeepFirstFailure(bool done, uint32_t* status) {
    if (!done && *status == kNfsOk) *status = NfsStatusOfCrtError(platform::LastCrtError());
}

enum AccessRight : uint32_t {
    kAccessRead = 0x01,
    kAccessLookup = 0x02,
    kAccessModify = 0x04,
    kAccessExtend = 0x08,
    kAccessDelete = 0x10,
    kAccessExecute = 0x20,
};

bool ShownReadOnly(const Fattr3& attributes) { return (attributes.mode & kOwnerWriteMode) == 0; }

// The rights the procedures would honour on the item: READ and READDIR
// read, WRITE and SETATTR of the size change a file, CREATE, MKDIR, REMOVE
// and RENAME change a folder's entries, LOOKUP searches a folder. DELETE of
// a folder is the removal of its entries; of anything else, whether REMOVE
// of it in its folder would succeed (a share's top belongs to the host, and
// a read-only file is refused as Windows refuses it). The server reads any
// file it can read, so EXECUTE follows READ, as the mode shows it.
uint32_t RightsOf(const platform::ItemRef& item, const Fattr3& attributes) {
    platform::ItemAccess access;
    if (!item.GetAccess(&access)) return 0;
    uint32_t rights = 0;
    switch (attributes.type) {
        case kNf3Dir:
            if (access.read) rights |= kAccessRead;
            if (access.search) rights |= kAccessLookup;
            if (access.write && access.search) rights |= kAccessModify | kAccessExtend | kAccessDelete;
            return rights;
        case kNf3Reg:
            if (access.read) rights |= kAccessRead | kAccessExecute;
            if (access.write && !ShownReadOnly(attributes)) rights |= kAccessModify | kAccessExtend;
            break;
        case kNf3Lnk:
            if (access.read) rights |= kAccessRead;  // READLINK
            break;
        default:
            break;  // FIFOs and devices are never opened
    }
    const bool removable = attributes.type != kNf3Reg || !ShownReadOnly(attributes);
    if (!item.IsTop() && access.changeFolder && removable) rights |= kAccessDelete;
    return rights;
}
}  // namespace

GetAttrResult NfsProcedures::GetAttr(const HandleArgs& args) {
    const ResolvedItem object = items_.ResolveHandle(args.object, true);
    GetAttrResult result;
    result.status = object.status;
    // The status is read once; only when that fails is existence asked.
    if (result.status == kNfsOk) {
        result.attributes = items_.GetAttributes(object);
        if (!result.attributes) result.status = object.Exists() ? kNfsErrIo : kNfsErrStale;
    }
    return result;
}

WccResult NfsProcedures::SetAttr(const SetAttrArgs& args) {
    const ResolvedItem object = items_.ResolveHandle(args.object, true);
    const Sattr3& change = args.change;
    const SattrGuard& guard = args.guard;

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
            KeepFirstFailure(item.ChangeWritePermission(writable ? platform::kPermissionReadWrite : platform::kPermissionReadOnly), &status);
        };
        // A file made read-only while the stream its CREATE opened is still
        // there keeps taking its creator's writes and size changes through it.
        if (change.setMode && !writable) streams_.HoldForCreator(object.Id());
        if (change.setMode && writable) applyMode();
        int resized = platform::kCrtNoError;
        if (change.setSize && streams_.ResizeHeld(object.Id(), item, change.size, &resized)) {
            if (resized != platform::kCrtNoError && status == kNfsOk) status = NfsStatusOfCrtError(resized);
        } else if (change.setSize) {
            // Forced and closed first: Windows refuses to resize a file held open.
            CloseOpenStream(object.Id());
            KeepFirstFailure(item.SetSize(change.size), &status);
        }
        if (change.setMode && !writable) applyMode();
        const bool accessNow = change.atime.mode == SetTime::kServerTime;
        const bool writeNow = change.mtime.mode == SetTime::kServerTime;
        const auto accessGiven = ClientTime(change.atime);
        const auto writeGiven = ClientTime(change.mtime);
        // Files, folders and links keep the times given, nanoseconds and all;
        // a time that cannot be set is answered with its error.
        if (accessNow || writeNow) KeepFirstFailure(item.SetTimesToNow(accessNow, writeNow), &status);
        if (accessGiven || writeGiven) KeepFirstFailure(item.SetTimes(accessGiven, writeGiven), &status);
        // uid and gid are read and ignored: items have no owners of their own here.
    }
    return WccResult{status, before, items_.GetAttributes(object)};
}

AccessResult NfsProcedures::Access(const AccessArgs& args) {
    const ResolvedItem object = items_.ResolveHandle(args.object, true);
    AccessResult result;
    result.status = object.status;
    if (result.status == kNfsOk && !object.Exists()) result.status = kNfsErrStale;
    result.attributes = items_.GetAttributes(object);
    // Of the rights asked for, those the item allows; none when its attributes cannot be read.
    if (result.status == kNfsOk && result.attributes)
        result.rights = args.requested & RightsOf(object.item, *result.attributes);
    return result;
}

}  // namespace vantry::nfs
