// The NFS version 3 procedure handler: a table of the 22 procedures run by
// the one RPC dispatcher. Each call comes in as an rpc::RpcCall; the handler
// object keeps only what outlives calls (the tables in NfsContext, owned by
// the runtime).
#pragma once

#include <cstdint>

#include "nfs/file_handle_table.h"
#include "nfs/folder_locks.h"
#include "nfs/nfs_arguments.h"
#include "nfs/nfs_program.h"
#include "nfs/listing_cache.h"
#include "nfs/nfs_items.h"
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

// The NFS procedures (program 100003, version 3), behind the version check of NfsProgram.
class NfsProcedures final : public rpc::RpcProgram {
public:
    NfsProcedures(NfsContext context, OwnerIds owner, OpenStreamLimits streamLimits = {}, NamespaceRules rules = {});

    // The files unstable writes keep open now.
    size_t OpenStreamCount() const { return streams_.OpenCount(); }

    int32_t HandleCall(net::XdrInput& input, net::XdrOutput& output, const rpc::CallInfo& call) override;

private:
    using Call = rpc::RpcCall;
    static const rpc::ProcedureRow<NfsProcedures> kProcedures[kNfsProcedureCount];
    static const rpc::ProcedureTable<NfsProcedures> kTable;

    uint32_t Null(Call&) { return 0; }
    // Attributes.
    uint32_t GetAttr(Call& call);
    uint32_t SetAttr(Call& call);
    uint32_t Access(Call& call);
    // Lookup and directory reading.
    uint32_t Lookup(Call& call);
    uint32_t ReadDir(Call& call) { return ReadDirectory(call, false); }
    uint32_t ReadDirPlus(Call& call) { return ReadDirectory(call, true); }
    uint32_t ReadDirectory(Call& call, bool plus);
    uint32_t LookupChild(const ResolvedItem& folder, const ExaminedItem& examined, std::string_view name,
                         std::optional<FileHandle>* handle, PostOpAttr* attributes);
    void WriteDirectoryEntry(net::XdrOutput& output, const ResolvedItem& folder,
                             const platform::FolderEntry& entry, uint64_t cookie, bool plus,
                             bool childrenNameThemselves);
    // Reading and writing.
    uint32_t Read(Call& call);
    uint32_t Write(Call& call);
    uint32_t Commit(Call& call);
    // Forces and closes the open stream of a file, if any.
    void CloseOpenStream(uint32_t fileId);
    // File-system information.
    uint32_t FsStat(Call& call);
    uint32_t FsInfo(Call& call);
    uint32_t PathConf(Call& call);
    uint32_t ReadFsObject(Call& call, ResolvedItem* object, PostOpAttr* attributes);
    // Symbolic links.
    uint32_t ReadLink(Call& call);
    uint32_t Symlink(Call& call);
    uint32_t CreateLinkIn(const ResolvedItem& folder, std::string_view name, std::string_view target,
                          std::optional<FileHandle>* handle, PostOpAttr* attributes);
    // Namespace changes.
    uint32_t Create(Call& call);
    uint32_t MkDir(Call& call);
    uint32_t MkNod(Call& call);
    uint32_t Remove(Call& call);
    uint32_t RmDir(Call& call);
    uint32_t RemoveName(Call& call, bool folder);
    uint32_t Rename(Call& call);
    uint32_t Link(Call& call);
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
