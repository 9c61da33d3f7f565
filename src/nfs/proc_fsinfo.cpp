// FSSTAT, FSINFO and PATHCONF: what the client learns about the file system
// behind a handle. Apart from the free space, every value is the server's own.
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
    NfsTime3 timeDelta{1, 0};
    // FSF3_LINK | FSF3_SYMLINK | FSF3_CANSETTIME; not FSF3_HOMOGENEOUS.
    uint32_t properties = 0x01 | 0x02 | 0x10;
};

struct PathConfValues {
    uint32_t linkmax = 1023;
    uint32_t nameMax = 255;
    uint32_t noTrunc = 1;
    uint32_t chownRestricted = 1;
    uint32_t caseInsensitive = 1;
    uint32_t casePreserving = 1;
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
    // The volume query answers for folders only, so a file gives NFS3ERR_IO.
    if (status == kNfsOk && (!attributes || !object.item.GetFreeSpace(&space))) status = kNfsErrIo;
    call.output.WriteUInt32(status);
    WritePostOpAttr(call.output, attributes);
    if (status != kNfsOk) return status;
    call.output.WriteUInt64(space.totalBytes);          // tbytes
    call.output.WriteUInt64(space.freeBytesForCaller);  // fbytes
    call.output.WriteUInt64(space.totalFreeBytes);      // abytes
    call.output.WriteUInt64(space.totalFreeBytes);      // tfiles
    call.output.WriteUInt64(space.totalFreeBytes);      // ffiles
    call.output.WriteUInt64(space.totalFreeBytes);      // afiles
    call.output.WriteUInt32(0);                         // invarsec
    return status;
}

// FSINFO and PATHCONF answer the object's attributes and then constants of the server.
uint32_t NfsProcedures::ReplyWithConstants(Call& call, void (*writeFields)(net::XdrOutput&)) {
    ResolvedItem object;
    PostOpAttr attributes;
    uint32_t status = ReadFsObject(call, &object, &attributes);
    if (status == kNfsOk && !attributes) status = kNfsErrServerFault;
    call.output.WriteUInt32(status);
    WritePostOpAttr(call.output, attributes);
    if (status == kNfsOk) writeFields(call.output);
    return status;
}

uint32_t NfsProcedures::FsInfo(Call& call) {
    return ReplyWithConstants(call, [](net::XdrOutput& out) {
        const FsInfoValues v;
        for (uint32_t value : {v.rtmax, v.rtpref, v.rtmult, v.wtmax, v.wtpref, v.wtmult, v.dtpref})
            out.WriteUInt32(value);
        out.WriteUInt64(v.maxfilesize);
        out.WriteUInt32(v.timeDelta.seconds);
        out.WriteUInt32(v.timeDelta.nseconds);
        out.WriteUInt32(v.properties);
    });
}

uint32_t NfsProcedures::PathConf(Call& call) {
    return ReplyWithConstants(call, [](net::XdrOutput& out) {
        const PathConfValues v;
        for (uint32_t value : {v.linkmax, v.nameMax, v.noTrunc, v.chownRestricted, v.caseInsensitive, v.casePreserving})
            out.WriteUInt32(value);
    });
}

}  // namespace vantry::nfs
