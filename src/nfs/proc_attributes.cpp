// GETATTR, SETATTR and ACCESS: the attributes of one object named by its handle.
#include "nfs/nfs_program.h"
#include "nfs/nfs_records.h"

namespace vantry::nfs {

namespace {
// The run-time write-permission change acts only on its write bit.
constexpr uint32_t kWriteBit = 0x80;
constexpr uint32_t kReadBit = 0x100;
}  // namespace

uint32_t CVRXCmd::GetAttr() {
    ResolvedItem object = items_.ReadHandlePath(*input_);
    uint32_t status = object.status;
    PostOpAttr attributes;
    if (status == kNfsOk && !object.Exists()) status = kNfsErrStale;
    if (status == kNfsOk) {
        attributes = items_.GetAttributes(object);
        if (!attributes) status = kNfsErrIo;
    }
    output_->WriteUInt32(status);
    if (status == kNfsOk) WriteFattr3(*output_, *attributes);
    return status;
}

uint32_t CVRXCmd::SetAttr() {
    ResolvedItem object = items_.ReadHandlePath(*input_);
    const Sattr3 change = ReadSattr3(*input_);
    // The guard is read and never compared: the change is made anyway.
    if (ReadUInt32(*input_) == 1) {
        ReadUInt32(*input_);
        ReadUInt32(*input_);
    }

    uint32_t status = object.status;
    if (status == kNfsOk && !object.Exists()) status = kNfsErrNoEnt;
    const PreOpAttr before = items_.ReadBeforeAttributes(object);
    if (status == kNfsOk) {
        // Any mode makes the item writable; the other requested bits have no effect.
        if (change.setMode && !object.item.ChangeWritePermission((change.mode & kReadBit) | kWriteBit))
            status = kNfsErrInval;
        const bool accessNow = change.atime.mode == SetTime::kServerTime;
        const bool writeNow = change.mtime.mode == SetTime::kServerTime;
        // Folders keep their times (refused below); failures change no status.
        if (accessNow || writeNow) (void)object.item.SetTimesToNow(accessNow, writeNow);
        if (change.setSize) (void)object.item.SetSize(change.size);
        // Client times, uid and gid are read and ignored.
    }
    const PostOpAttr after = items_.GetAttributes(object);
    output_->WriteUInt32(status);
    WriteWccData(*output_, before, after);
    return status;
}

uint32_t CVRXCmd::Access() {
    ResolvedItem object = items_.ReadHandlePath(*input_);
    const uint32_t requested = ReadUInt32(*input_);
    uint32_t status = object.status;
    if (status == kNfsOk && !object.Exists()) status = kNfsErrStale;
    const PostOpAttr attributes = items_.GetAttributes(object);
    output_->WriteUInt32(status);
    WritePostOpAttr(*output_, attributes);
    // Every requested right is granted.
    if (status == kNfsOk) output_->WriteUInt32(requested);
    return status;
}

}  // namespace vantry::nfs
