/*
 * Turns each procedure's result record into its reply body, and computes the sizes an act needs to
 * plan a reply before it is encoded. An encoder writes the status first, then the parts sent for
 * any status, and the remaining fields only for kNfsOk, in the order the client decodes them. The
 * size functions repeat the layout of the writers by hand, so a field added to one must be added
 * to the other.
 */
#include "nfs/nfs_result_records.h"

namespace vantry::nfs {

namespace {

// Must agree with WritePostOpAttr: 88 bytes with attributes, 4 for the flag alone.
constexpr uint32_t EncodedBytes(const PostOpAttr& attributes) { return attributes ? kPostOpAttrBytes : 4; }
// Must agree with WritePostOpFh3: the flag, the length word and 64 handle bytes make 72, or 4
// without a handle.
constexpr uint32_t EncodedBytes(const std::optional<FileHandle>& handle) { return handle ? 4 + kFileHandle3Bytes : 4; }
// Rounds up to a multiple of four, as WriteString3 pads: 5 becomes 8, and 8 stays 8.
uint32_t PaddedLength(size_t length) { return uint32_t((length + 3) & ~size_t(3)); }

// Sent without a length word, because the verifier has a fixed size.
void WriteVerifier(net::XdrOutput& out, const OpenStreams::WriteVerifier& verifier) {
    out.WriteBytes(verifier.data(), uint32_t(verifier.size()));
}

void WriteEntries(net::XdrOutput& out, const ReadDirResult& result, bool plus) {
    out.WriteUInt32(result.status);
    WritePostOpAttr(out, result.folderAttributes);
    // A failed listing ends after the folder's attributes, with no verifier, list or eof.
    if (result.status != kNfsOk) return;
    out.WriteUInt64(result.verifier);
    for (const DirectoryEntry& entry : result.entries) {
        // A 1 before each entry says that one follows; the 0 after the loop ends the list, even an
        // empty one.
        out.WriteUInt32(1);
        out.WriteUInt64(entry.fileId);
        WriteString3(out, entry.name);
        out.WriteUInt64(entry.cookie);
        if (!plus) continue;
        WritePostOpAttr(out, entry.attributes);
        WritePostOpFh3(out, entry.handle);
    }
    out.WriteUInt32(0);
    out.WriteUInt32(result.eof ? 1 : 0);
}

}  // namespace

void EncodeGetAttr(net::XdrOutput& out, const GetAttrResult& result) {
    out.WriteUInt32(result.status);
    // The attributes are read without a check, so an act that reports kNfsOk must have filled
    // them.
    if (result.status == kNfsOk) WriteFattr3(out, *result.attributes);
}

void EncodeWcc(net::XdrOutput& out, const WccResult& result) {
    out.WriteUInt32(result.status);
    WriteWccData(out, result.before, result.after);
}

void EncodeLookup(net::XdrOutput& out, const LookupResult& result) {
    out.WriteUInt32(result.status);
    if (result.status == kNfsOk) {
        WriteFileHandle3(out, result.object);
        WritePostOpAttr(out, result.objectAttributes);
    }
    // The folder's attributes are sent on failure too; on success they come after the object's.
    WritePostOpAttr(out, result.folderAttributes);
}

void EncodeAccess(net::XdrOutput& out, const AccessResult& result) {
    out.WriteUInt32(result.status);
    WritePostOpAttr(out, result.attributes);
    if (result.status == kNfsOk) out.WriteUInt32(result.rights);
}

void EncodeReadLink(net::XdrOutput& out, const ReadLinkResult& result) {
    out.WriteUInt32(result.status);
    WritePostOpAttr(out, result.attributes);
    if (result.status == kNfsOk) WriteString3(out, result.target);
}

// With attributes this is 4 + 88 + 12 = 104 bytes, without them 20. EncodeRead must write exactly
// this much before the data, or the bytes already read would not lie where the client looks for
// them.
uint32_t ReadFieldsBytes(const PostOpAttr& attributes) { return 4 + EncodedBytes(attributes) + 4 + 4 + 4; }

void EncodeRead(net::XdrOutput& out, const ReadResult& result) {
    out.WriteUInt32(result.status);
    WritePostOpAttr(out, result.attributes);
    const bool read = result.status == kNfsOk && result.data != nullptr;
    if (read) {
        out.WriteUInt32(result.count);
        out.WriteUInt32(result.eof ? 1 : 0);
        out.WriteUInt32(result.count);  // the opaque's length; its bytes are in place
        // Steps over the data instead of writing it, leaving the position just behind its last
        // byte.
        out.Seek(int32_t(result.count), net::SeekOrigin::kCurrent);
    }
    // The rest of the room taken goes. Without a room a success has none
    // because the reply could not hold it: the output says it overflowed,
    // and the call is answered as too large.
    if (result.data != nullptr) out.DiscardFrom(out.Tell());
    if (read) {
        static const uint8_t kZeros[3] = {};
        // Only the bytes read count here, not the room taken: a count of 10 gets 2 zeros, a count
        // of 0 none.
        out.WriteBytes(kZeros, (4 - result.count % 4) % 4);  // the opaque's padding
    }
}

void EncodeWrite(net::XdrOutput& out, const WriteResult& result) {
    out.WriteUInt32(result.status);
    WriteWccData(out, result.before, result.after);
    // A failed write still reports the file's attributes before and after; count, stability and
    // verifier belong to success only.
    if (result.status != kNfsOk) return;
    out.WriteUInt32(result.count);
    out.WriteUInt32(result.committed);
    WriteVerifier(out, result.verifier);
}

void EncodeNewObject(net::XdrOutput& out, const NewObjectResult& result) {
    out.WriteUInt32(result.status);
    if (result.status == kNfsOk) {
        WritePostOpFh3(out, result.object);
        WritePostOpAttr(out, result.objectAttributes);
    }
    // Sent whatever the status, so a client can update its view of the folder after a failure as
    // well.
    WriteWccData(out, result.folderBefore, result.folderAfter);
}

void EncodeRename(net::XdrOutput& out, const RenameResult& result) {
    out.WriteUInt32(result.status);
    // The source folder comes before the target folder, and both are sent on failure too.
    WriteWccData(out, result.fromBefore, result.fromAfter);
    WriteWccData(out, result.toBefore, result.toAfter);
}

void EncodeLink(net::XdrOutput& out, const LinkResult& result) {
    out.WriteUInt32(result.status);
    WritePostOpAttr(out, result.fileAttributes);
    WriteWccData(out, result.folderBefore, result.folderAfter);
}

// With folder attributes 4 + 88 + 8 = 100 bytes, without them 16.
uint32_t ReadDirHeadBytes(const PostOpAttr& folderAttributes) { return 4 + EncodedBytes(folderAttributes) + 8; }

uint32_t EntryBytes(const DirectoryEntry& entry, bool plus) {
    // Asks for the plain size even for READDIRPLUS, so that the optional parts are then counted as
    // this entry really carries them and not at their largest.
    const uint32_t bytes = LargestEntryBytes(entry.name.size(), false);
    return plus ? bytes + EncodedBytes(entry.attributes) + EncodedBytes(entry.handle) : bytes;
}

uint32_t LargestEntryBytes(size_t nameLength, bool plus) {
    // value follows, fileid, name, cookie
    const uint32_t bytes = 4 + 8 + 4 + PaddedLength(nameLength) + 8;
    // A 3-byte name takes 4 + 8 + 4 + 4 + 8 = 28 bytes; with plus, 88 for attributes, 4 for the
    // handle's flag and 68 for the handle bring it to 188.
    return plus ? bytes + kPostOpAttrBytes + 4 + kFileHandle3Bytes : bytes;
}

void EncodeReadDir(net::XdrOutput& out, const ReadDirResult& result) { WriteEntries(out, result, false); }
void EncodeReadDirPlus(net::XdrOutput& out, const ReadDirResult& result) { WriteEntries(out, result, true); }

void EncodeFsStat(net::XdrOutput& out, const FsStatResult& result) {
    out.WriteUInt32(result.status);
    WritePostOpAttr(out, result.attributes);
    if (result.status != kNfsOk) return;
    // The list order is the wire order, so the values must not be rearranged.
    for (uint64_t value : {result.totalBytes, result.freeBytes, result.availableBytes, result.totalFiles,
                           result.freeFiles, result.availableFiles})
        out.WriteUInt64(value);
    out.WriteUInt32(result.invarsec);
}

void EncodeFsInfo(net::XdrOutput& out, const FsInfoResult& result) {
    out.WriteUInt32(result.status);
    WritePostOpAttr(out, result.attributes);
    if (result.status != kNfsOk) return;
    for (uint32_t value : {result.rtmax, result.rtpref, result.rtmult, result.wtmax, result.wtpref, result.wtmult,
                           result.dtpref})
        out.WriteUInt32(value);
    out.WriteUInt64(result.maxFileSize);
    out.WriteUInt32(result.timeDelta.seconds);
    out.WriteUInt32(result.timeDelta.nseconds);
    out.WriteUInt32(result.properties);
}

void EncodePathConf(net::XdrOutput& out, const PathConfResult& result) {
    out.WriteUInt32(result.status);
    WritePostOpAttr(out, result.attributes);
    if (result.status != kNfsOk) return;
    out.WriteUInt32(result.linkMax);
    out.WriteUInt32(result.nameMax);
    // XDR sends a bool as a whole word, 1 or 0.
    for (bool value : {result.noTrunc, result.chownRestricted, result.caseInsensitive, result.casePreserving})
        out.WriteUInt32(value ? 1 : 0);
}

void EncodeCommit(net::XdrOutput& out, const CommitResult& result) {
    out.WriteUInt32(result.status);
    WriteWccData(out, result.before, result.after);
    // The client compares this verifier with those of its earlier writes; a different one tells it
    // to send unstable data again.
    if (result.status == kNfsOk) WriteVerifier(out, result.verifier);
}

}  // namespace vantry::nfs
