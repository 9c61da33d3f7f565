// The NFS version 3 procedure handler: a table of the 22 procedures run by
// the one RPC dispatcher. The handler object keeps only what outlives calls
// (the tables in NfsContext, owned by the runtime).
#pragma once

#include <cstdint>

#include "nfs/file_handle_table.h"
#include "nfs/folder_locks.h"
#include "nfs/nfs_argument_records.h"
#include "nfs/nfs_program.h"
#include "nfs/listing_cache.h"
#include "nfs/nfs_items.h"
#include "nfs/nfs_result_records.h"
#include "nfs/namespace_rules.h"
#include "nfs/open_streams.h"
#include "nfs/share_scope.h"
#include "platform/threads.h"
#include "rpc/procedure_table.h"

namespace vantry::nfs {

constexpr uint32_t kNfsProcedureCount = 22;

// The process-wide objects the procedures work with.
struct NfsContext {
    FileHandleTable& files;
    const IShareScope& shares;
};

// What the dispatcher must know of a procedure before it runs it (a row's flags).
enum ProcedureFlag : uint32_t {
    // Changes names in a folder: no kept listing may pin a folder it changes
    // (Windows keeps a listed folder from being removed or renamed), and none
    // read while it ran is kept for a next page.
    kChangesNames = 1u << 0,
    // May change a file's size (SETATTR): like a name change, it fails on
    // Windows while another call holds the file open.
    kMayResize = 1u << 1,
    // Running it twice differs from running it once (RFC 1813's non-idempotent procedures).
    kNotIdempotent = 1u << 2,
    // A reply that does not fit is answered NFS3ERR_TOOSMALL: the client asked
    // for a page larger than the server can send (READDIR, READDIRPLUS).
    kTooSmallWhenCut = 1u << 3,
};

// The NFS procedures (program 100003, version 3), behind the version check
// of NfsProgram. Each procedure is an act from its argument record to its
// result record (nfs_argument_records.h, nfs_result_records.h); HandleCall
// decodes, acts and encodes through the table of rows.
class NfsProcedures final : public rpc::RpcProgram {
public:
    NfsProcedures(NfsContext context, OwnerIds owner, OpenStreamLimits streamLimits = {}, NamespaceRules rules = {});

    // The files unstable writes keep open now.
    size_t OpenStreamCount() const { return streams_.OpenCount(); }

    int32_t HandleCall(net::XdrInput& input, net::XdrOutput& output, const rpc::CallInfo& call) override;

    // The row of a procedure number; none when it has none.
    static const rpc::ProcedureRow<NfsProcedures>* RowOf(uint32_t procedure);

    // The acts. They are run by HandleCall, which also keeps a name change
    // from meeting an unsharing or (where open items pin their names) a call
    // of another connection; run directly, they are on their own.
    rpc::NoResult Null(const rpc::NoArguments&) { return {}; }
    // Attributes.
    GetAttrResult GetAttr(const HandleArgs& args);
    WccResult SetAttr(const SetAttrArgs& args);
    AccessResult Access(const AccessArgs& args);
    // Lookup and directory reading: a page fills the client's counts and the reply's room.
    LookupResult Lookup(const DirOpArgs& args);
    ReadDirResult ReadDir(const ReadDirArgs& args, rpc::ReplyRoom& room) { return ReadDirectory(args, room, false); }
    ReadDirResult ReadDirPlus(const ReadDirArgs& args, rpc::ReplyRoom& room) { return ReadDirectory(args, room, true); }
    // Reading and writing: READ reads the data straight into the room of its reply.
    ReadResult Read(const ReadArgs& args, rpc::ReplyRoom& room);
    WriteResult Write(const WriteArgs& args);
    CommitResult Commit(const CommitArgs& args);
    // File-system information.
    FsStatResult FsStat(const HandleArgs& args);
    FsInfoResult FsInfo(const HandleArgs& args);
    PathConfResult PathConf(const HandleArgs& args);
    // Symbolic links.
    ReadLinkResult ReadLink(const HandleArgs& args);
    NewObjectResult Symlink(const SymlinkArgs& args);
    // Namespace changes.
    NewObjectResult Create(const CreateArgs& args);
    NewObjectResult MkDir(const MkDirArgs& args);
    WccResult MkNod(const rpc::NoArguments&);
    WccResult Remove(const DirOpArgs& args) { return RemoveName(args, false); }
    WccResult RmDir(const DirOpArgs& args) { return RemoveName(args, true); }
    RenameResult Rename(const RenameArgs& args);
    LinkResult Link(const LinkArgs& args);

private:
    static const rpc::ProcedureRow<NfsProcedures> kProcedures[kNfsProcedureCount];
    static const rpc::ProcedureTable<NfsProcedures> kTable;

    ReadDirResult ReadDirectory(const ReadDirArgs& args, rpc::ReplyRoom& room, bool plus);
    // The folder's names in cookie order: the kept listing while the folder
    // is unchanged, else read afresh; none when it cannot be listed.
    std::optional<OpenListing> ReadListing(const ResolvedItem& folder, const FolderStamp& stamp);
    uint32_t LookupChild(const ResolvedItem& folder, const ExaminedItem& examined, std::string_view name,
                         std::optional<FileHandle>* handle, PostOpAttr* attributes);
    DirectoryEntry DescribeEntry(const ResolvedItem& folder, const platform::FolderEntry& entry, uint64_t cookie,
                                 bool plus, bool childrenNameThemselves);
    // Forces and closes the open stream of a file, if any.
    void CloseOpenStream(uint32_t fileId);
    uint32_t ExamineFsObject(const HandleArgs& args, ResolvedItem* object, PostOpAttr* attributes);
    uint32_t CreateLinkIn(const ResolvedItem& folder, std::string_view name, std::string_view target,
                          std::optional<FileHandle>* handle, PostOpAttr* attributes);
    WccResult RemoveName(const DirOpArgs& args, bool folder);
    // The namespace changes of one folder (named by the handle a call
    // gives) run one at a time; see folder_locks.h.
    FolderLocks::Held HoldFolder(const NfsFh3& folder);
    FolderLocks::Held HoldFolders(const NfsFh3& one, const NfsFh3& other);

    NfsContext context_;
    OwnerIds owner_;
    NamespaceRules rules_;
    NfsItems items_;
    OpenStreams streams_;
    ListingCache listings_;
    FolderLocks folders_;
    // Held shared by every NFS call and alone by the name changes, only
    // where open items pin their names (see HandleCall).
    const bool pinnedNames_ = platform::OpenItemsPinTheirNames();
    platform::FairSharedMutex namesGate_;
};

// The trace name of an nfsstat3 value; none for 0 and unknown values.
const char* NfsStatusName(uint32_t status);
// The nfsstat3 of a failed file service (platform::LastCrtError); kNfsErrIo
// for anything without a closer status.
uint32_t NfsStatusOfCrtError(int crtError);

}  // namespace vantry::nfs
