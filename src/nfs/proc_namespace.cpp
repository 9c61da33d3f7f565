// CREATE, MKDIR, MKNOD, REMOVE, RMDIR, RENAME and LINK: the names in a folder
// change, and the file handle table follows (namespace_changes.h).
#include "nfs/namespace_changes.h"
#include "nfs/nfs_procedures.h"

#include <algorithm>
#include <vector>

#include "nfs/nfs_records.h"
#include "nfs/open_streams.h"
#include "nfs/path_text.h"
#include "platform/drive_paths.h"
#include "platform/file_io.h"

namespace vantry::nfs {

namespace {

// What the procedures of this file work with.
struct Namespace {
    const NfsItems& items;
    FileHandleTable& files;
    const rpc::RpcProgram& tracer;
    OpenStreams* streams;  // null for the procedures that meet no written file
    bool classic = false;  // NamespaceRules::classic, for CREATE and RMDIR

    // Forces and closes a file's open stream: on Windows a file open for
    // writing can be neither removed nor renamed, and a truncation must not
    // race it.
    void CloseStream(uint32_t id) const { streams->Close(id); }
    // The same for every file in a folder's tree, before the folder goes or
    // moves: no stream may go on writing to a file whose name is gone, and
    // Windows keeps the folders above an open file in place.
    void CloseStreamsWithin(const std::string& tree) const;
};

// A name in a folder as a diropargs3 gives it.
struct NamedEntry {
    ResolvedItem folder;
    std::string path;  // folder "\" name, empty until the name is accepted
    PreOpAttr before;  // the folder's wcc_attr, from the status read that checked it
};

// A created object as the reply describes it.
struct NewObject {
    std::optional<FileHandle> handle;
    uint32_t nameId = 0;  // the table's slot of its name, for its write stream
    PostOpAttr attributes;
};

void Namespace::CloseStreamsWithin(const std::string& tree) const {
    streams->CloseWhere([&](uint32_t id) { return files.IsSameOrBelowPath(id, tree); });
}

bool IsFolder(const platform::ItemRef& item) {
    platform::ItemInfo info;
    return item.Valid() && item.GetInfo(&info) && FileTypeOf(info.attributes) == kNf3Dir;
}

// Whether path lies strictly below folder.
bool LiesBelow(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == kPathSeparator;
}

// The folder must be an existing folder and the name one that may be created
// or removed: "." and ".." name the folder and its parent, never an entry.
uint32_t ResolveEntry(const Namespace& ns, const DirOpArgs& args, NamedEntry* entry) {
    // One status read tells that the folder is there, that it is a folder
    // (a link is never followed), and gives its before-attributes. A folder
    // renamed between its resolution and that read is resolved again.
    platform::ItemInfo info;
    entry->folder = ns.items.ResolveHandle(args.directory, false);
    if (!entry->folder.Usable()) return entry->folder.status;
    if (!entry->folder.item.GetInfo(&info)) return kNfsErrStale;
    entry->before = NfsItems::BeforeAttributesOf(info);
    if (FileTypeOf(info.attributes) != kNf3Dir) return kNfsErrNotDir;
    const std::string_view name = args.name.Text();
    if (uint32_t status = CheckFileName(name); status != kNfsOk) return status;
    if (name == "." || name == "..") return kNfsErrInval;
    std::optional<std::string> path = ns.items.MakeChildPath(entry->folder.localPath, name);
    if (!path) return kNfsErrNameTooLong;
    entry->path = std::move(*path);
    return kNfsOk;
}

// A change in the folder of args, made again when it found the folder gone
// from where the call met it (STALE) while the folder's handle leads to
// another place now: a rename moved it meanwhile. Each step before the
// change is made can meet that; none after it answers STALE.
template <typename Change>
uint32_t InFolderFollowingMoves(const Namespace& ns, const DirOpArgs& args, NamedEntry* entry, Change change) {
    for (int attempt = 0;; ++attempt) {
        *entry = NamedEntry();
        uint32_t status = ResolveEntry(ns, args, entry);
        if (status == kNfsOk) status = change(*entry);
        if (status != kNfsErrStale || !entry->folder.Usable() || attempt == kMoveRetries ||
            !ns.items.ResolvedElsewhere(entry->folder))
            return status;
    }
}

// The item at a name that is to be created (it may exist). A folder that
// is no longer where the call found it is stale here (the change is tried
// again where its handle leads now: InFolderFollowingMoves), never a denied access.
uint32_t OpenNewName(const NamedEntry& entry, platform::ItemRef* item) {
    if (!platform::FitsSystemPathLimit(entry.path)) return kNfsErrNameTooLong;
    switch (NfsItems::WalkFromTop(entry.folder, entry.path, item)) {
        case platform::WalkResult::kOk: return kNfsOk;
        case platform::WalkResult::kMissing: return kNfsErrStale;
        case platform::WalkResult::kNotBeneath: return kNfsErrStale;
        case platform::WalkResult::kError: return NfsStatusOfCrtError(platform::LastCrtError());
        default: return kNfsErrAccess;  // a link on the way
    }
}

// The existing item at a name, with exactly that letter case, as LOOKUP
// would reach it (so with its handle: a shared item's placeholder stands for
// the item), and its attributes, read with its name check.
uint32_t FindExisting(const Namespace& ns, const NamedEntry& entry, ResolvedItem* child, PostOpAttr* attributes) {
    const ExaminedItem folder = ns.items.Examine(entry.folder);
    if (uint32_t status = ns.items.ResolveChild(entry.folder, folder, entry.path, child, attributes); status != kNfsOk)
        return status;
    if (!child->Usable()) return kNfsErrAccess;
    if (!*attributes) return kNfsErrNoEnt;
    return kNfsOk;
}

// FindExisting of an item the call is to remove, move or replace.
uint32_t ResolveExisting(const Namespace& ns, const NamedEntry& entry, ResolvedItem* child,
                         PostOpAttr* attributes) {
    if (uint32_t status = FindExisting(ns, entry, child, attributes); status != kNfsOk) return status;
    // A shared item met at its place in the root belongs to the host.
    if (child->item.IsTop()) return kNfsErrAccess;
    return kNfsOk;
}

// Whether a name stands for a shared item elsewhere, whether or not its
// placeholder is there: then *item is that item. Nothing may be made at such
// a name in the staging root, where it would lie hidden behind the item.
bool StandsForSharedItem(const Namespace& ns, const NamedEntry& entry, ResolvedItem* item) {
    if (ns.items.NamesChildItself(entry.path, entry.folder)) return false;
    *item = ns.items.ResolvePath(entry.path);
    return true;
}

// The handle and attributes of what was made at entry.path, reached as item:
// of the identity read from what was made there, so a folder renamed
// meanwhile changes nothing the handle names.
void DescribeNewObject(const Namespace& ns, const NamedEntry& entry, const platform::ItemRef& item, NewObject* made) {
    // The item itself, unless its name stands for an item elsewhere (then the handle leads there).
    if (!ns.items.NamesChildItself(entry.path, entry.folder)) {
        const ResolvedItem elsewhere = ns.items.ResolvePath(entry.path);
        if (!elsewhere.Usable()) return;
        made->handle = elsewhere.handle;
        made->nameId = elsewhere.nameId;
        made->attributes = ns.items.GetAttributes(elsewhere);
        return;
    }
    platform::ItemInfo info;
    if (!item.GetInfo(&info)) return;
    made->handle = ns.items.MakeHandle(entry.path, info.identity, false, &made->nameId);
    if (!made->handle) return;
    made->attributes = ns.items.AttributesOf(info);
    // A rename of the folder that the table followed before the new name was
    // stored left that name at the old place: it is stored again where the
    // folder's handle finds the folder now.
    std::vector<StoredName> folderNames;
    if (!ns.files.NamesOfHandle(entry.folder.handle.bytes, kFileHandleSize, &folderNames)) return;
    const bool folderStays = std::any_of(folderNames.begin(), folderNames.end(),
                                         [&](const StoredName& name) { return name.path == entry.folder.localPath; });
    if (folderStays) return;
    const ResolvedItem folderNow = ns.items.ResolveHandle(entry.folder.handle.bytes, kFileHandleSize, false);
    if (!folderNow.Usable()) return;
    if (std::optional<std::string> path = ns.items.MakeChildPath(folderNow.localPath, LastComponent(entry.path)))
        (void)ns.items.MakeHandle(*path, info.identity, false, &made->nameId);
}

uint32_t StatusOf(int crtError) { return crtError == platform::kCrtNoError ? kNfsOk : NfsStatusOfCrtError(crtError); }

uint32_t TracedCrtStatus(const Namespace& ns, int error) {
    ns.tracer.Trace("%s", CrtErrorMessage(error));
    return NfsStatusOfCrtError(error);
}

// An EXCLUSIVE create keeps the client's verifier in the new file's times,
// its two halves as last-access and last-write seconds, each cut to 31 bits
// so that file systems with signed 32-bit times hold them. The client sets
// the real times with SETATTR once the create has succeeded.
constexpr uint64_t kVerifierHalfMask = 0x7fffffff;
platform::ItemRef::TimeToSet VerifierAccessTime(uint64_t verifier) {
    return {int64_t((verifier >> 32) & kVerifierHalfMask), 0};
}
platform::ItemRef::TimeToSet VerifierWriteTime(uint64_t verifier) { return {int64_t(verifier & kVerifierHalfMask), 0}; }

bool HoldsVerifier(const platform::ItemRef& item, uint64_t verifier) {
    platform::ItemInfo info;
    return item.GetInfo(&info) && FileTypeOf(info.attributes) == kNf3Reg &&
           info.lastAccessTime == VerifierAccessTime(verifier).seconds &&
           info.lastWriteTime == VerifierWriteTime(verifier).seconds;
}

// CREATE of a name that is taken, reached as LOOKUP reaches it (a shared
// item named from the root is the item, never its placeholder). UNCHECKED
// changes an existing regular file only as the sattr3's size asks (no size:
// the data stays; Linux's server takes nothing else from it either) and
// answers the file's handle; the classic rules empty it first. GUARDED and
// EXCLUSIVE leave it alone; EXCLUSIVE answers a retransmission of the create
// that made the file.
uint32_t CreateOverExisting(const Namespace& ns, const ResolvedItem& existing, const CreateArgs& request,
                            NewObject* made) {
    const PostOpAttr attributes = ns.items.GetAttributes(existing);
    if (!attributes) return kNfsErrAccess;  // a shared item the host took away
    const bool unchecked = request.mode == kCreateUnchecked;
    // Traced as the refused open of the file was traced.
    if (request.mode >= kCreateExclusive && !HoldsVerifier(existing.item, request.verifier))
        return TracedCrtStatus(ns, platform::kCrtExists);
    if (request.mode == kCreateGuarded) return TracedCrtStatus(ns, platform::kCrtExists);
    // Only regular files are opened.
    if (unchecked && attributes->type != kNf3Reg) return TracedCrtStatus(ns, platform::kCrtAccessDenied);
    const Sattr3& wanted = request.attributes;
    const bool empty = unchecked && ns.classic;
    const bool resize = unchecked && wanted.setSize && !(empty && wanted.size == 0);
    if (empty || resize) {
        // The size change must not race a stream still writing to the file.
        ns.CloseStream(existing.Id());
        if (empty && !existing.item.SetSize(0)) return TracedCrtStatus(ns, platform::LastCrtError());
        if (resize && !existing.item.SetSize(wanted.size)) return TracedCrtStatus(ns, platform::LastCrtError());
    }
    made->handle = existing.handle;
    made->attributes = ns.items.GetAttributes(existing);
    return kNfsOk;
}

// A new file; a name that is taken goes to CreateOverExisting. A size in the
// sattr3 is applied.
uint32_t CreateRegularFile(const Namespace& ns, const NamedEntry& entry, const CreateArgs& request,
                           NewObject* made) {
    ResolvedItem existing;
    if (StandsForSharedItem(ns, entry, &existing)) return CreateOverExisting(ns, existing, request, made);
    PostOpAttr attributes;
    const uint32_t found = FindExisting(ns, entry, &existing, &attributes);
    if (found == kNfsOk) return CreateOverExisting(ns, existing, request, made);
    if (found != kNfsErrNoEnt) return found;
    platform::ItemRef item;
    if (uint32_t status = OpenNewName(entry, &item); status != kNfsOk) return status;
    const bool exclusive = request.mode >= kCreateExclusive;
    // UNCHECKED keeps a file made in the meantime (or one whose name differs
    // only in letter case where the folder ignores case), as it keeps any
    // existing file; the classic rules empty it.
    const platform::FileCreation creation = request.mode != kCreateUnchecked ? platform::FileCreation::kCreateNew
                                            : ns.classic ? platform::FileCreation::kCreateOrTruncate
                                                         : platform::FileCreation::kOpenOrCreate;
    platform::OpenedFile file;
    if (!file.OpenForWriting(item, creation)) {
        const int error = platform::LastCrtError();
        // A retransmission of the EXCLUSIVE create that made this file.
        if (exclusive && error == platform::kCrtExists && HoldsVerifier(item, request.verifier)) {
            DescribeNewObject(ns, entry, item, made);
            return kNfsOk;
        }
        if (error == platform::kCrtNoEntry) return kNfsErrStale;  // the folder went away
        return TracedCrtStatus(ns, error);
    }
    const Sattr3& wanted = request.attributes;
    if (!exclusive && wanted.setSize && !file.SetSize(wanted.size))
        return TracedCrtStatus(ns, platform::LastCrtError());
    if (exclusive &&
        !item.SetTimes(VerifierAccessTime(request.verifier), VerifierWriteTime(request.verifier))) {
        // Without its verifier the file could not be told from another one.
        const int error = platform::LastCrtError();
        (void)file.Close();
        (void)item.RemoveFile();
        return TracedCrtStatus(ns, error);
    }
    // The mode the client gives a new file: only its owner-write bit means
    // anything here, as in SETATTR; without it the file is read-only.
    const bool readOnly = !exclusive && wanted.setMode && (wanted.mode & kOwnerWriteMode) == 0;
    if (readOnly && !item.ChangeWritePermission(platform::kPermissionReadOnly))
        return TracedCrtStatus(ns, platform::LastCrtError());
    DescribeNewObject(ns, entry, item, made);
    // The file stays open as its write stream: the writes that follow a
    // create need no open of their own, and a file created read-only still
    // takes what its creator writes.
    if (!made->handle || !ns.items.NamesChildItself(entry.path, entry.folder))
        return file.Close() ? kNfsOk : TracedCrtStatus(ns, platform::LastCrtError());
    ns.streams->KeepCreated(made->nameId, std::move(file));
    if (readOnly) ns.streams->HoldForCreator(made->nameId);
    return kNfsOk;
}

uint32_t MakeFolder(const Namespace& ns, const NamedEntry& entry, NewObject* made) {
    platform::ItemRef item;
    if (uint32_t status = OpenNewName(entry, &item); status != kNfsOk) return status;
    if (!item.CreateFolder()) {
        const int error = platform::LastCrtError();
        if (error == platform::kCrtExists) {
            ns.tracer.Trace("Directory already exists.");
            return kNfsErrExist;
        }
        return NfsStatusOfCrtError(error);
    }
    DescribeNewObject(ns, entry, item, made);
    return kNfsOk;
}

// A folder is removed by RMDIR only; a link to one is removed as the link.
uint32_t RemoveNonFolder(const Namespace& ns, const NamedEntry& entry) {
    ResolvedItem child;
    PostOpAttr attributes;
    if (uint32_t status = ResolveExisting(ns, entry, &child, &attributes); status != kNfsOk) return status;
    if (attributes->type == kNf3Dir) return kNfsErrIsDir;
    ns.CloseStream(child.Id());
    return StatusOf(RemoveFileAndPath(ns.files, child.item, child.localPath));
}

// Only an empty folder goes (NFS3ERR_NOTEMPTY otherwise, and nothing is
// removed); the classic rules remove the folder with everything in it.
uint32_t RemoveFolder(const Namespace& ns, const NamedEntry& entry) {
    ResolvedItem child;
    PostOpAttr attributes;
    if (uint32_t status = ResolveExisting(ns, entry, &child, &attributes); status != kNfsOk) return status;
    if (attributes->type != kNf3Dir) return kNfsErrNotDir;
    if (!ns.classic) return StatusOf(RemoveEmptyFolderAndPath(ns.files, child.item, child.localPath));
    ns.CloseStreamsWithin(child.localPath);
    return StatusOf(RemoveFolderTree(ns.files, child.item));
}

// An existing target of a rename is replaced in the same step, when it is
// compatible with the source: a file or link by a file or link, an empty
// folder by a folder (a folder with content: NFS3ERR_NOTEMPTY). Another name
// of the same file is no target: nothing changes, and the source name stays.
uint32_t ReplaceRenameTarget(const Namespace& ns, const ResolvedItem& source, const ResolvedItem& target,
                             const std::string& targetPath) {
    const bool sourceFolder = IsFolder(source.item);
    const bool targetFolder = IsFolder(target.item);
    if (targetFolder != sourceFolder) return targetFolder ? kNfsErrIsDir : kNfsErrNotDir;
    if (source.item.SameFileAs(target.item)) return kNfsOk;
    ns.CloseStream(target.Id());
    ns.CloseStream(source.Id());
    if (sourceFolder) ns.CloseStreamsWithin(source.localPath);
    const int error =
        RenameAndMovePath(ns.files, source.item, source.localPath, target.item, targetPath, RenameTarget::kReplace);
    return error == platform::kCrtNoError ? kNfsOk : TracedCrtStatus(ns, error);
}

uint32_t RenameEntry(const Namespace& ns, const NamedEntry& from, const NamedEntry& to) {
    ResolvedItem source;
    PostOpAttr attributes;
    if (uint32_t status = ResolveExisting(ns, from, &source, &attributes); status != kNfsOk) return status;
    ResolvedItem existing;
    platform::ItemRef freeName;
    std::string targetPath = to.path;
    if (const uint32_t found = ResolveExisting(ns, to, &existing, &attributes); found == kNfsOk) {
        // Onto itself: nothing to do, and above all nothing to remove.
        if (existing.localPath == source.localPath) return kNfsOk;
        targetPath = existing.localPath;
    } else if (found == kNfsErrNoEnt || found == kNfsErrStale) {
        existing = ResolvedItem();  // nothing there in this letter case: a new name
    } else {
        return found;
    }
    // A folder cannot go inside itself.
    if (LiesBelow(targetPath, source.localPath)) return kNfsErrInval;
    if (existing.Usable()) return ReplaceRenameTarget(ns, source, existing, targetPath);
    if (ResolvedItem item; StandsForSharedItem(ns, to, &item)) return kNfsErrAccess;  // the host's item
    if (uint32_t status = OpenNewName(to, &freeName); status != kNfsOk) return status;
    ns.CloseStream(source.Id());
    if (IsFolder(source.item)) ns.CloseStreamsWithin(source.localPath);
    const int error =
        RenameAndMovePath(ns.files, source.item, source.localPath, freeName, targetPath, RenameTarget::kFreeName);
    return error == platform::kCrtNoError ? kNfsOk : TracedCrtStatus(ns, error);
}

// A new name of an existing file. The name must be free: NFS3ERR_EXIST
// otherwise, also for the name of a shared item.
uint32_t MakeHardLink(const Namespace& ns, const ResolvedItem& file, const NamedEntry& entry) {
    if (ResolvedItem item; StandsForSharedItem(ns, entry, &item)) return kNfsErrExist;
    platform::ItemRef item;
    if (uint32_t status = OpenNewName(entry, &item); status != kNfsOk) return status;
    if (!file.item.CreateHardLink(item)) return NfsStatusOfCrtError(platform::LastCrtError());
    // The new name is one more name of the file's identity.
    platform::ItemInfo info;
    if (item.GetInfo(&info)) (void)ns.items.MakeHandle(entry.path, info.identity);
    return kNfsOk;
}

}  // namespace

FolderLocks::Held NfsProcedures::HoldFolder(const NfsFh3& folder) {
    return folders_.Hold(FolderLocks::IdOfHandleBytes(folder.Data(), folder.Length()));
}

FolderLocks::Held NfsProcedures::HoldFolders(const NfsFh3& one, const NfsFh3& other) {
    return folders_.Hold(FolderLocks::IdOfHandleBytes(one.Data(), one.Length()),
                         FolderLocks::IdOfHandleBytes(other.Data(), other.Length()));
}

namespace {

// CREATE and MKDIR: the new object when made, then the folder's wcc_data.
NewObjectResult NewObjectReply(uint32_t status, const NewObject& made, const PreOpAttr& before,
                               const PostOpAttr& after) {
    return NewObjectResult{status, made.handle, made.attributes, before, after};
}

}  // namespace

NewObjectResult NfsProcedures::Create(const CreateArgs& args) {
    const FolderLocks::Held held = HoldFolder(args.where.directory);
    const Namespace ns{items_, context_.files, *this, &streams_, rules_.classic};
    NamedEntry entry;
    NewObject made;
    const uint32_t status = InFolderFollowingMoves(ns, args.where, &entry, [&](const NamedEntry& in) {
        made = NewObject();
        return CreateRegularFile(ns, in, args, &made);
    });
    return NewObjectReply(status, made, entry.before, items_.GetAttributes(entry.folder));
}

NewObjectResult NfsProcedures::MkDir(const MkDirArgs& args) {
    // A new folder is writable, whatever the client asks: args.attributes is not used.
    const FolderLocks::Held held = HoldFolder(args.where.directory);
    const Namespace ns{items_, context_.files, *this, nullptr};
    NamedEntry entry;
    NewObject made;
    const uint32_t status = InFolderFollowingMoves(ns, args.where, &entry, [&](const NamedEntry& in) {
        made = NewObject();
        return MakeFolder(ns, in, &made);
    });
    return NewObjectReply(status, made, entry.before, items_.GetAttributes(entry.folder));
}

// Devices, FIFOs and sockets are not offered, so the arguments are not
// read either; the folder's wcc_data is absent.
WccResult NfsProcedures::MkNod(const rpc::NoArguments&) { return WccResult{kNfsErrNotSupp, {}, {}}; }

WccResult NfsProcedures::RemoveName(const DirOpArgs& args, bool folder) {
    const FolderLocks::Held held = HoldFolder(args.directory);
    const Namespace ns{items_, context_.files, *this, &streams_, rules_.classic};
    NamedEntry entry;
    uint32_t status = ResolveEntry(ns, args, &entry);
    if (status == kNfsOk) status = folder ? RemoveFolder(ns, entry) : RemoveNonFolder(ns, entry);
    return WccResult{status, entry.before, items_.GetAttributes(entry.folder)};
}

RenameResult NfsProcedures::Rename(const RenameArgs& args) {
    const FolderLocks::Held held = HoldFolders(args.from.directory, args.to.directory);
    const Namespace ns{items_, context_.files, *this, &streams_};
    NamedEntry from, to;
    uint32_t status = ResolveEntry(ns, args.from, &from);
    const uint32_t toStatus = ResolveEntry(ns, args.to, &to);
    if (status == kNfsOk) status = toStatus;
    // Shared items are separate places: nothing moves from one into another.
    if (status == kNfsOk && from.folder.top != to.folder.top) status = kNfsErrXDev;
    if (status == kNfsOk) status = RenameEntry(ns, from, to);
    return RenameResult{status, from.before, items_.GetAttributes(from.folder), to.before,
                        items_.GetAttributes(to.folder)};
}

LinkResult NfsProcedures::Link(const LinkArgs& args) {
    const ResolvedItem file = items_.ResolveHandle(args.file, true);
    const FolderLocks::Held held = HoldFolder(args.link.directory);
    const Namespace ns{items_, context_.files, *this, nullptr};
    NamedEntry entry;
    uint32_t status = file.status;
    if (status == kNfsOk && !file.Exists()) status = kNfsErrStale;
    const uint32_t entryStatus = ResolveEntry(ns, args.link, &entry);
    if (status == kNfsOk) status = entryStatus;
    // Shared items are separate places: no name of one may lead into another.
    if (status == kNfsOk && file.top != entry.folder.top) status = kNfsErrXDev;
    if (status == kNfsOk) status = MakeHardLink(ns, file, entry);
    // The file's own attributes (its id, its new link count): the new name
    // is the same object. No before-attributes of the folder.
    return LinkResult{status, items_.GetAttributes(file), std::nullopt, items_.GetAttributes(entry.folder)};
}

}  // namespace vantry::nfs
