// How the procedures reach local items: a file handle carries an object's
// identity, the file handle table gives the names it was met at, each must
// lie in a current share, and the item is opened from that share's top
// without following any link below it; only an item whose identity the
// handle was made for is taken. Attributes, before-attributes and new
// handles (of the identity read from what was opened) are made here too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nfs/file_handle_table.h"
#include "nfs/nfs_arguments.h"
#include "nfs/nfs_program.h"
#include "nfs/nfs_records.h"
#include "nfs/share_scope.h"
#include "platform/file_services.h"
#include "rpc/rpc_program.h"

namespace vantry::nfs {

// The one bit of an NFS mode that means anything here: without owner write
// an item is read-only, with it writable.
constexpr uint32_t kOwnerWriteMode = 0200;
// How often a call that found its folder gone from where it met it (a
// rename moved it meanwhile) starts again where the folder's handle leads
// now; a folder renamed faster than that is stale.
constexpr int kMoveRetries = 16;

// An object named by a file handle.
struct ResolvedItem {
    // kNfsOk when the item was found inside a current share and is the
    // handle's object; else kNfsErrStale or kNfsErrBadHandle.
    uint32_t status = kNfsErrStale;
    FileHandle handle;      // as replies carry it
    uint32_t nameId = 0;    // the table's slot of the name it was found at
    std::string localPath;  // that name
    std::string top;        // the share top it lies in
    std::shared_ptr<const platform::ShareTop> openedTop;  // that top kept open, when it could be opened
    platform::ItemRef item; // invalid when the walk found no folder holding it

    bool Usable() const { return status == kNfsOk; }
    bool Exists() const { return Usable() && item.Valid() && item.Exists(); }
    // Tables kept per name (open streams, kept listings) use the name's slot.
    uint32_t Id() const { return nameId; }
};

// What one status read of a resolved item tells.
struct ExaminedItem {
    PostOpAttr attributes;   // none when the item is missing or cannot be read
    bool exactName = false;  // its folder stores its last name in exactly the letter case of its path
};

class NfsItems {
public:
    NfsItems(FileHandleTable& files, const IShareScope& shares, OwnerIds owner, const rpc::RpcProgram& tracer)
        : files_(files), shares_(shares), owner_(owner), tracer_(tracer) {}

    // Resolves handle bytes as received; when asked, traces " path " or " File handle is invalid ".
    ResolvedItem ResolveHandle(const uint8_t* bytes, size_t length, bool trace) const;
    ResolvedItem ResolveHandle(const XdrOpaque& handle, bool trace) const {
        return ResolveHandle(handle.Data(), handle.Length(), trace);
    }

    // The handle of the object of `identity`, met at a local path (stored as a name of it); none, traced
    // "no filehandle(path %s)", when no handle can name it. `listed`: the path is one a folder listing reports
    // (the table keeps a bounded number of those until a client uses them).
    std::optional<FileHandle> MakeHandle(std::string_view path, const platform::ItemIdentity& identity,
                                         bool listed = false, uint32_t* nameId = nullptr) const;
    // The item at a path (translated first), walked to from its share's top,
    // with the handle of what is there; kNfsErrStale when it is in no share
    // or missing, kNfsErrServerFault when no handle can name it.
    ResolvedItem ResolvePath(std::string_view path) const;
    // Whether the handle of a resolved item leads to another name now: a
    // rename moved the item since it was resolved.
    bool ResolvedElsewhere(const ResolvedItem& was) const;
    // The folder holding a resolved item, clamped at its share top: the top's
    // parent is the top itself (resolved again through the same handle).
    ResolvedItem ParentOf(const ResolvedItem& item) const;

    // fattr3 of the item; fileid is that of its identity (FileIdOf).
    PostOpAttr GetAttributes(const ResolvedItem& item) const;
    // fattr3 of a status already read (a listing's entry).
    Fattr3 AttributesOf(const platform::ItemInfo& info) const;
    // Whether childPath, a child of the resolved folder, names just that
    // child: the registry does not translate it to an item elsewhere and it
    // lies in the folder's share, not in a share of its own.
    bool NamesChildItself(std::string_view childPath, const ResolvedItem& folder) const;
    // wcc_attr of the item (its full 64-bit size).
    PreOpAttr ReadBeforeAttributes(const ResolvedItem& item) const;
    // wcc_attr of a status already read.
    static WccAttr BeforeAttributesOf(const platform::ItemInfo& info);

    // The item's attributes and whether its name is exact, from one status read.
    ExaminedItem Examine(const ResolvedItem& item) const;
    // kNfsErrStale when the folder is missing or its last name differs in
    // letter case (a drive root always passes); else kNfsOk.
    uint32_t CheckFolderCase(const ResolvedItem& folder) const { return CheckFolderCase(folder, Examine(folder)); }
    uint32_t CheckFolderCase(const ResolvedItem& folder, const ExaminedItem& examined) const;
    // The child at childPath (a path MakeChildPath gave) of a resolved
    // folder, reached by one walk and handed on whole: with its own handle,
    // made only once the child is known to exist in exactly this letter case.
    // kNfsErrStale as CheckFolderCase; kNfsErrNoEnt when the child is missing
    // or differs in letter case; kNfsErrNameTooLong when childPath is empty or
    // longer than the system serves; kNfsErrServerFault when no handle can name it.
    uint32_t ResolveChild(const ResolvedItem& folder, std::string_view childPath, ResolvedItem* child) const {
        return ResolveChild(folder, Examine(folder), childPath, child, nullptr);
    }
    // The same for a folder already examined; childAttributes, when given,
    // receives the child's attributes (read with its name check when the
    // child is the item the walk met).
    uint32_t ResolveChild(const ResolvedItem& folder, const ExaminedItem& examined, std::string_view childPath,
                          ResolvedItem* child, PostOpAttr* childAttributes) const;
    // Walks to path from the top the resolved item lies in, kept open when it could be.
    static platform::WalkResult WalkFromTop(const ResolvedItem& within, std::string_view path,
                                            platform::ItemRef* item);
    // folder "\" name when the system serves a path that long (traced " %s "),
    // else none: the caller answers NFS3ERR_NAMETOOLONG.
    std::optional<std::string> MakeChildPath(std::string_view folder, std::string_view name) const;

private:
    // The item at a stored name if it is the handle's object.
    bool OpenNameOf(const HandleFields& fields, const StoredName& name, ResolvedItem* resolved) const;
    // Walks to resolved->localPath in the share it lies in; false when it lies in none.
    bool OpenLocal(ResolvedItem* resolved) const;
    // A handle's object the table holds no name of, found from where its
    // names were recorded (recorded_names.cpp); stored again when found.
    bool FindRecorded(const HandleFields& fields, ResolvedItem* resolved) const;
    // The object of an identity key at a recorded place, its folder found
    // the same way; checked against fields when given, else by its key.
    bool LocateKey(uint64_t key, const HandleFields* fields, int depth, int* budget, ResolvedItem* found) const;
    // The item at path when it is the object looked for, with its handle.
    bool OpenCandidate(std::string path, uint64_t key, const HandleFields* fields, ResolvedItem* found) const;

    FileHandleTable& files_;
    const IShareScope& shares_;
    OwnerIds owner_;
    const rpc::RpcProgram& tracer_;
};

// The fattr3 type of Windows attribute flags.
uint32_t FileTypeOf(uint32_t attributes);
// The fattr3 type of a status: a FIFO, socket or device node as what it is.
uint32_t FileTypeOf(const platform::ItemInfo& info);

}  // namespace vantry::nfs
