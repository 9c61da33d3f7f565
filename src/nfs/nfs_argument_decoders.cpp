/*
 * Reads each procedure's arguments through one shared input position, so the order of the
 * statements in a decoder is the order of the items in the call. Moving one would misread what
 * follows. A short call leaves by exception from whichever reader meets the end, and the
 * half-filled record goes with it. File names are passed on as received: CheckFileName is not
 * applied here.
 */
#include "nfs/nfs_argument_records.h"

namespace vantry::nfs {

namespace {

// An opaque left where it lies in the call's record.
void ReadOpaqueInPlace(net::XdrInput& input, const uint8_t** bytes, uint32_t* length) {
    *length = ReadUInt32(input);
    // Length 5 gives 4 - 1 = 3 bytes of padding; length 8 gives 4, which the outer remainder turns
    // into 0.
    const uint32_t padding = (4 - *length % 4) % 4;
    *bytes = input.ViewBytes(*length);
    // The view is tested first, so the padding is skipped only once the data itself is known to be
    // there.
    if (*bytes == nullptr || input.Skip(padding) != padding) throw DecodeFailure{};
}

}  // namespace

HandleArgs DecodeHandleArgs(net::XdrInput& input) {
    HandleArgs args;
    ReadOpaque(input, &args.object);
    return args;
}

SetAttrArgs DecodeSetAttrArgs(net::XdrInput& input) {
    SetAttrArgs args;
    ReadOpaque(input, &args.object);
    args.change = ReadSattr3(input);
    args.guard = ReadSattrGuard(input);
    return args;
}

DirOpArgs DecodeDirOpArgs(net::XdrInput& input) {
    DirOpArgs args;
    ReadDirOpArgs(input, &args);
    return args;
}

AccessArgs DecodeAccessArgs(net::XdrInput& input) {
    AccessArgs args;
    ReadOpaque(input, &args.object);
    args.requested = ReadUInt32(input);
    return args;
}

ReadArgs DecodeReadArgs(net::XdrInput& input) {
    ReadArgs args;
    ReadOpaque(input, &args.file);
    args.offset = ReadUInt64(input);
    args.count = ReadUInt32(input);
    return args;
}

WriteArgs DecodeWriteArgs(net::XdrInput& input) {
    WriteArgs args;
    ReadOpaque(input, &args.file);
    args.offset = ReadUInt64(input);
    const uint32_t count = ReadUInt32(input);
    args.stable = ReadUInt32(input);
    ReadOpaqueInPlace(input, &args.data, &args.length);
    // The length arrives twice, as the count and as the opaque's own length: a count of 10 before
    // 12 bytes of data is refused. Of the stable values, 0 to 2 pass.
    if (count != args.length || args.stable > kFileSync) throw DecodeFailure{};
    return args;
}

CreateArgs DecodeCreateArgs(net::XdrInput& input) {
    CreateArgs args;
    ReadDirOpArgs(input, &args.where);
    args.mode = ReadUInt32(input);
    // Modes 0 and 1 are followed by attributes, higher ones by an eight-byte verifier; the field
    // not read keeps its default.
    if (args.mode < kCreateExclusive) args.attributes = ReadSattr3(input);
    else args.verifier = ReadUInt64(input);
    return args;
}

MkDirArgs DecodeMkDirArgs(net::XdrInput& input) {
    MkDirArgs args;
    ReadDirOpArgs(input, &args.where);
    args.attributes = ReadSattr3(input);
    return args;
}

SymlinkArgs DecodeSymlinkArgs(net::XdrInput& input) {
    SymlinkArgs args;
    ReadDirOpArgs(input, &args.where);
    args.attributes = ReadSattr3(input);
    ReadOpaque(input, &args.target);
    return args;
}

RenameArgs DecodeRenameArgs(net::XdrInput& input) {
    RenameArgs args;
    ReadDirOpArgs(input, &args.from);
    // Source first, then destination: both have the same type, so a swap would compile and reverse
    // the rename.
    ReadDirOpArgs(input, &args.to);
    return args;
}

LinkArgs DecodeLinkArgs(net::XdrInput& input) {
    LinkArgs args;
    ReadOpaque(input, &args.file);
    ReadDirOpArgs(input, &args.link);
    return args;
}

namespace {

// The fields READDIR and READDIRPLUS share, up to their counts.
ReadDirArgs DecodeListingStart(net::XdrInput& input) {
    ReadDirArgs args;
    ReadOpaque(input, &args.folder);
    args.cookie = ReadUInt64(input);
    args.verifier = ReadUInt64(input);
    return args;
}

}  // namespace

ReadDirArgs DecodeReadDirArgs(net::XdrInput& input) {
    // entryCount keeps its default of UINT32_MAX here, since READDIR sends a single count.
    ReadDirArgs args = DecodeListingStart(input);
    args.replyCount = ReadUInt32(input);
    return args;
}

ReadDirArgs DecodeReadDirPlusArgs(net::XdrInput& input) {
    ReadDirArgs args = DecodeListingStart(input);
    // The entry limit precedes the reply limit in the call; exchanging these two reads would
    // silently swap the limits.
    args.entryCount = ReadUInt32(input);
    args.replyCount = ReadUInt32(input);
    return args;
}

CommitArgs DecodeCommitArgs(net::XdrInput& input) {
    CommitArgs args;
    ReadOpaque(input, &args.file);
    args.offset = ReadUInt64(input);
    args.count = ReadUInt32(input);
    return args;
}

}  // namespace vantry::nfs
