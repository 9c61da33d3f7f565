// FSSTAT, FSINFO and PATHCONF: what the client learns about the file system
// behind a handle. FSSTAT and PATHCONF answer from the file system; FSINFO's
// transfer sizes and capabilities are the server's own.
#include <algorithm>

#include "nfs/nfs_procedures.h"
#include "nfs/nfs_records.h"
#include "nfs/transfer_sizes.h"

namespace vantry::nfs {

namespace {

struct FsInfoValues {
    uint32_t rtmax = kReadTransferMax, rtpref = 32768, rtmult = 4096;
    uint32_t wtmax = kWriteTransferMax, wtpref = 32768, wtmult = 4096;
    uint32_t dtpref = 8192;
    uint64_t maxfilesize = 0x7FFFFFFFFFFFFFFFull;
    // FSF3_LINK | FSF3_SYMLINK | FSF3_CANSETTIME; not FSF3_HOMOGENEOUS.
    uint32_t properties = 0x01 | 0x02 | 0x10;
};

}  // namespace

// The common first steps: the object's handle, its existence and attributes.
uint32_t NfsProcedures::ReadFsObject(Call& call, ResolvedItem* object, PostOpAttr* attributes) {
    *object = items_.ReadHandlePath(call.input);
    if (object->status != kNfsOk) return object->status;
    if (!object->Exists()) return kNfsErrNoEnt;
    *attributes = items_.GetAttributes(*object);
    return kNfsOk;
}

uint32_t NfsProcedures::FsStat(Call& call) {
    ResolvedItem object;
    PostOpAttr attributes;
    uint32_t status = ReadFsObject(call, &object, &attributes);
    platform::FreeSpace space;
    // Any object answers for the volume it lies on.
    if (status == kNfsOk && (!attributes || !object.item.GetFreeSpace(&space))) status = kNfsErrIo;
    call.output.WriteUInt32(status);
    WritePostOpAttr(call.output, attributes);
    if (status != kNfsOk) return status;
    for (uint64_t value : {space.totalBytes, space.totalFreeBytes, space.freeBytesForCaller,  // tbytes, fbytes, abytes
                           space.totalFiles, space.freeFiles, space.freeFilesForCaller})     // tfiles, ffiles, afiles
        call.output.WriteUInt64(value);
    call.output.WriteUInt32(0);  // invarsec: the values may change at any time
    return status;
}

uint32_t NfsProcedures::FsInfo(Call& call) {
    ResolvedItem object;
    PostOpAttr attributes;
    uint32_t status = ReadFsObject(call, &object, &attributes);
    if (status == kNfsOk && !attributes) status = kNfsErrServerFault;
    call.output.WriteUInt32(status);
    WritePostOpAttr(call.output, attributes);
    if (status != kNfsOk) return status;
    const FsInfoValues v;
    for (uint32_t value : {v.rtmax, v.rtpref, v.rtmult, v.wtmax, v.wtpref, v.wtmult, v.dtpref})
        call.output.WriteUInt32(value);
    call.output.WriteUInt64(v.maxfilesize);
    // time_delta: SETATTR keeps times to this step.
    call.output.WriteUInt32(0);
    call.output.WriteUInt32(platform::TimeResolutionNanoseconds());
    call.output.WriteUInt32(v.properties);
    return status;
}

uint32_t NfsProcedures::PathConf(Call& call) {
    ResolvedItem object;
    PostOpAttr attributes;
    uint32_t status = ReadFsObject(call, &object, &attributes);
    if (status == kNfsOk && !attributes) status = kNfsErrServerFault;
    platform::NameLimits limits;
    if (status == kNfsOk && !object.item.GetNameLimits(&limits)) status = NfsStatusOfCrtError(platform::LastCrtError());
    call.output.WriteUInt32(status);
    WritePostOpAttr(call.output, attributes);
    if (status != kNfsOk) return status;
    call.output.WriteUInt32(limits.linkMax);
    // No name longer than a procedure accepts, whatever the file system allows.
    call.output.WriteUInt32(std::min<uint32_t>(limits.nameMax, uint32_t(kMaxNameUnits)));
    call.output.WriteUInt32(1);  // no_trunc: a longer name is refused, never cut
    call.output.WriteUInt32(1);  // chown_restricted: owners are never changed
    call.output.WriteUInt32(limits.ignoresCase ? 1 : 0);
    call.output.WriteUInt32(1);  // case_preserving
    return status;
}

}  // namespace vantry::nfs
