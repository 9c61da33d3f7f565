// The result record of each NFS version 3 procedure (RFC 1813), filled by its
// act, and the one encoder of each, which writes the reply body with the
// record writers of nfs_records.h. Every record starts with its nfsstat3; a
// record left as an act that failed at once leaves it is the procedure's
// error reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nfs/nfs_argument_records.h"
#include "nfs/nfs_records.h"
#include "nfs/open_streams.h"

namespace vantry::nfs {

struct GetAttrResult {
    uint32_t status = kNfsOk;
    PostOpAttr attributes;  // present when status is kNfsOk
};

// A status and one object's wcc_data: SETATTR, MKNOD, REMOVE, RMDIR.
struct WccResult {
    uint32_t status = kNfsOk;
    PreOpAttr before;
    PostOpAttr after;
};

struct LookupResult {
    uint32_t status = kNfsOk;
    FileHandle object;  // when status is kNfsOk
    PostOpAttr objectAttributes;
    PostOpAttr folderAttributes;
};

struct AccessResult {
    uint32_t status = kNfsOk;
    PostOpAttr attributes;
    uint32_t rights = 0;  // of those asked, the ones granted
};

struct ReadLinkResult {
    uint32_t status = kNfsOk;
    PostOpAttr attributes;
    std::string target;
};

// READ's data lies in the reply already: the act read it into the room the
// reply gave it at ReadFieldsBytes(attributes) from the body's start.
struct ReadResult {
    uint32_t status = kNfsOk;
    PostOpAttr attributes;
    const uint8_t* data = nullptr;  // the room taken; none when none was
    uint32_t count = 0;             // bytes read into it
    bool eof = false;
};
// The bytes of READ's reply before its data: status, attributes, count, eof, the opaque's length.
uint32_t ReadFieldsBytes(const PostOpAttr& attributes);

struct WriteResult {
    uint32_t status = kNfsOk;
    PreOpAttr before;
    PostOpAttr after;
    uint32_t count = 0;
    uint32_t committed = kUnstable;  // a stable_how
    OpenStreams::WriteVerifier verifier{};
};

// CREATE, MKDIR, SYMLINK: the new object when made, then the folder's wcc_data.
struct NewObjectResult {
    uint32_t status = kNfsOk;
    std::optional<FileHandle> object;
    PostOpAttr objectAttributes;
    PreOpAttr folderBefore;
    PostOpAttr folderAfter;
};

struct RenameResult {
    uint32_t status = kNfsOk;
    PreOpAttr fromBefore;
    PostOpAttr fromAfter;
    PreOpAttr toBefore;
    PostOpAttr toAfter;
};

struct LinkResult {
    uint32_t status = kNfsOk;
    PostOpAttr fileAttributes;
    PreOpAttr folderBefore;
    PostOpAttr folderAfter;
};

// One entry3 (READDIR) or entryplus3 (READDIRPLUS, with attributes and handle).
struct DirectoryEntry {
    uint64_t fileId = 0;
    std::string name;  // as sent
    uint64_t cookie = 0;
    PostOpAttr attributes;
    std::optional<FileHandle> handle;
};

struct ReadDirResult {
    uint32_t status = kNfsOk;
    PostOpAttr folderAttributes;
    uint64_t verifier = 0;
    std::vector<DirectoryEntry> entries;
    bool eof = false;
};
// Encoded sizes of the parts of a READDIR or READDIRPLUS reply, so that an
// act fills a page exactly to the client's counts.
uint32_t ReadDirHeadBytes(const PostOpAttr& folderAttributes);  // status, attributes, verifier
uint32_t EntryBytes(const DirectoryEntry& entry, bool plus);
// The most an entry with a name of nameLength bytes can take: with
// attributes and handle for READDIRPLUS. Without plus, also what
// READDIRPLUS's dircount counts of an entry.
uint32_t LargestEntryBytes(size_t nameLength, bool plus);
// The end of the entry list and eof.
constexpr uint32_t kListEndBytes = 4 + 4;

struct FsStatResult {
    uint32_t status = kNfsOk;
    PostOpAttr attributes;
    // tbytes, fbytes, abytes, tfiles, ffiles, afiles.
    uint64_t totalBytes = 0, freeBytes = 0, availableBytes = 0;
    uint64_t totalFiles = 0, freeFiles = 0, availableFiles = 0;
    uint32_t invarsec = 0;  // the values may change at any time
};

struct FsInfoResult {
    uint32_t status = kNfsOk;
    PostOpAttr attributes;
    uint32_t rtmax = 0, rtpref = 0, rtmult = 0;
    uint32_t wtmax = 0, wtpref = 0, wtmult = 0;
    uint32_t dtpref = 0;
    uint64_t maxFileSize = 0;
    NfsTime3 timeDelta;
    uint32_t properties = 0;
};

struct PathConfResult {
    uint32_t status = kNfsOk;
    PostOpAttr attributes;
    uint32_t linkMax = 0;
    uint32_t nameMax = 0;
    bool noTrunc = true;
    bool chownRestricted = true;
    bool caseInsensitive = false;
    bool casePreserving = true;
};

struct CommitResult {
    uint32_t status = kNfsOk;
    PreOpAttr before;
    PostOpAttr after;
    OpenStreams::WriteVerifier verifier{};
};

void EncodeGetAttr(net::XdrOutput& out, const GetAttrResult& result);
void EncodeWcc(net::XdrOutput& out, const WccResult& result);
void EncodeLookup(net::XdrOutput& out, const LookupResult& result);
void EncodeAccess(net::XdrOutput& out, const AccessResult& result);
void EncodeReadLink(net::XdrOutput& out, const ReadLinkResult& result);
void EncodeRead(net::XdrOutput& out, const ReadResult& result);
void EncodeWrite(net::XdrOutput& out, const WriteResult& result);
void EncodeNewObject(net::XdrOutput& out, const NewObjectResult& result);
void EncodeRename(net::XdrOutput& out, const RenameResult& result);
void EncodeLink(net::XdrOutput& out, const LinkResult& result);
void EncodeReadDir(net::XdrOutput& out, const ReadDirResult& result);
void EncodeReadDirPlus(net::XdrOutput& out, const ReadDirResult& result);
void EncodeFsStat(net::XdrOutput& out, const FsStatResult& result);
void EncodeFsInfo(net::XdrOutput& out, const FsInfoResult& result);
void EncodePathConf(net::XdrOutput& out, const PathConfResult& result);
void EncodeCommit(net::XdrOutput& out, const CommitResult& result);

}  // namespace vantry::nfs
