// FSSTAT, FSINFO and PATHCONF: what the client learns about the file system
// behind a handle. FSSTAT and PATHCONF answer from the file system; FSINFO's
// transfer sizes and capabilities are the server's own.
#include <algorithm>

#include "nfs/nfs_procedures.h"
#include "nfs/nfs_records.h"
#include "nfs/transfer_sizes.h"

namespace vantry::nfs {

// The common first steps: the object's handle, its existence and attributes.
uint32_t NfsProcedures::ExamineFsObject(const HandleArgs& args, ResolvedItem* object, PostOpAttr* attributes) {
    *object = items_.ResolveHandle(args.object, true);
    if (object->status != kNfsOk) return object->status;
    if (!object->Exists()) return kNfsErrNoEnt;
    *attributes = items_.GetAttributes(*object);
    return kNfsOk;
}

FsStatResult NfsProcedures::FsStat(const HandleArgs& args) {
    ResolvedItem object;
    FsStatResult result;
    result.status = ExamineFsObject(args, &object, &result.attributes);
    platform::FreeSpace space;
    // Any object answers for the volume it lies on.
    if (result.status == kNfsOk && (!result.attributes || !object.item.GetFreeSpace(&space))) result.status = kNfsErrIo;
    if (result.status != kNfsOk) return result;
    result.totalBytes = space.totalBytes;
    result.freeBytes = space.totalFreeBytes;
    result.availableBytes = space.freeBytesForCaller;
    result.totalFiles = space.totalFiles;
    result.freeFiles = space.freeFiles;
    result.availableFiles = space.freeFilesForCaller;
    return result;
}

FsInfoResult NfsProcedures::FsInfo(const HandleArgs& args) {
    ResolvedItem object;
    FsInfoResult result;
    result.status = ExamineFsObject(args, &object, &result.attributes);
    if (result.status == kNfsOk && !result.attributes) result.status = kNfsErrServerFault;
    if (result.status != kNfsOk) return result;
    result.rtmax = kReadTransferMax;
    result.rtpref = 32768;
    result.rtmult = 4096;
    result.wtmax = kWriteTransferMax;
    result.wtpref = 32768;
    result.wtmult = 4096;
    result.dtpref = 8192;
    result.maxFileSize = 0x7FFFFFFFFFFFFFFFull;
    // SETATTR keeps times to this step.
    result.timeDelta = NfsTime3{0, platform::TimeResolutionNanoseconds()};
    // FSF3_LINK | FSF3_SYMLINK | FSF3_CANSETTIME; not FSF3_HOMOGENEOUS.
    result.properties = 0x01 | 0x02 | 0x10;
    return result;
}

PathConfResult NfsProcedures::PathConf(const HandleArgs& args) {
    ResolvedItem object;
    PathConfResult result;
    result.status = ExamineFsObject(args, &object, &result.attributes);
    if (result.status == kNfsOk && !result.attributes) result.status = kNfsErrServerFault;
    platform::NameLimits limits;
    if (result.status == kNfsOk && !object.item.GetNameLimits(&limits))
        result.status = NfsStatusOfCrtError(platform::LastCrtError());
    if (result.status != kNfsOk) return result;
    result.linkMax = limits.linkMax;
    // No name longer than a procedure accepts, whatever the file system allows.
    result.nameMax = std::min<uint32_t>(limits.nameMax, uint32_t(kMaxNameUnits));
    result.caseInsensitive = limits.ignoresCase;
    // A longer name is refused, never cut; owners are never changed; letter case is kept.
    result.noTrunc = true;
    result.chownRestricted = true;
    result.casePreserving = true;
    return result;
}

}  // namespace vantry::nfs
