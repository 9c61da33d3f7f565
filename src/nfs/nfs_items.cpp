#include "nfs/nfs_items.h"

#include <algorithm>
#include <vector>

#include "nfs/path_text.h"
#include "platform/drive_paths.h"

namespace vantry::nfs {

namespace {

constexpr uint32_t kReportedMode = 0777;
// A read-only item shows no write bits, so a mode set with SETATTR is seen again.
constexpr uint32_t kReportedReadOnlyMode = 0555;
constexpr uint64_t kReportedFsid = 7;

bool IsAnySeparator(char c) { return c == '\\' || c == '/'; }

// Whether path lies strictly below top (a separator follows top's text).
bool LiesBelow(std::string_view path, std::string_view top) {
    if (path.size() <= top.size() || path.compare(0, top.size(), top) != 0) return false;
    return (!top.empty() && IsAnySeparator(top.back())) || IsAnySeparator(path[top.size()]);
}

// nfstime3 seconds are unsigned 32 bits: a time outside wraps, as other servers send it.
NfsTime3 TimeOf(int64_t seconds, uint32_t nanoseconds) { return NfsTime3{uint32_t(uint64_t(seconds)), nanoseconds}; }

}  // namespace

uint32_t FileTypeOf(uint32_t attributes) {
    if (attributes & platform::kAttributeReparsePoint) return kNf3Lnk;
    if (attributes & platform::kAttributeDirectory) return kNf3Dir;
    if (attributes & (platform::kAttributeArchive | platform::kAttributeNormal)) return kNf3Reg;
    return kNf3None;
}

uint32_t FileTypeOf(const platform::ItemInfo& info) {
    switch (info.special) {
        case platform::SpecialFile::kFifo: return kNf3Fifo;
        case platform::SpecialFile::kSocket: return kNf3Sock;
        case platform::SpecialFile::kCharacterDevice: return kNf3Chr;
        case platform::SpecialFile::kBlockDevice: return kNf3Blk;
        case platform::SpecialFile::kNone: break;
    }
    return FileTypeOf(info.attributes);
}

platform::WalkResult NfsItems::WalkFromTop(const ResolvedItem& within, std::string_view path,
                                           platform::ItemRef* item) {
    return within.openedTop ? platform::OpenBeneath(*within.openedTop, path, item)
                            : platform::OpenBeneath(within.top, path, item);
}

bool NfsItems::OpenLocal(ResolvedItem* resolved) const {
    // Unsharing revokes access: only paths inside a current share resolve.
    if (!shares_.ShareTopOf(resolved->localPath, &resolved->top)) return false;
    if (!platform::FitsSystemPathLimit(resolved->localPath)) return false;
    resolved->openedTop = shares_.OpenedTop(resolved->top);
    // A link on the way or a "." or ".." component is no way to any object.
    return WalkFromTop(*resolved, resolved->localPath, &resolved->item) == platform::WalkResult::kOk;
}

bool NfsItems::OpenNameOf(const HandleFields& fields, const StoredName& name, ResolvedItem* resolved) const {
    *resolved = ResolvedItem();
    resolved->localPath = name.path;
    platform::ItemIdentity identity;
    if (!OpenLocal(resolved) || !resolved->item.GetIdentity(&identity) ||
        !files_.Matches(fields, files_.ServedIdentity(resolved->localPath, identity)))
        return false;
    resolved->status = kNfsOk;
    resolved->nameId = name.id;
    files_.ConfirmName(name);
    return true;
}

namespace {
constexpr int kResolveAttempts = 8;
}  // namespace

ResolvedItem NfsItems::ResolveHandle(const uint8_t* bytes, size_t length, bool trace) const {
    ResolvedItem resolved;
    const std::optional<HandleFields> fields = ReadHandleFields(bytes, length);
    if (length > kFileHandleSize) resolved.status = kNfsErrBadHandle;
    if (!fields) {
        if (trace) tracer_.Trace(" File handle is invalid ");
        return resolved;
    }
    // A rename under way may have moved the object from its stored names:
    // once the renames of the moment are followed, the names are tried again.
    // Renames that follow one another (a folder renamed again and again) can
    // move it once more between the wait and the walk, so it is tried again
    // while renames were followed meanwhile; the last try keeps renames out
    // until it is done. A handle whose names failed with no rename in
    // between is stale.
    std::vector<StoredName> names;
    uint64_t moves = files_.MovesFollowed();
    for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
        std::unique_lock<platform::FairSharedMutex> noMoves;
        if (attempt > 0) {
            if (attempt + 1 == kResolveAttempts)
                noMoves = files_.HoldAgainstMoves();
            else
                files_.WaitForMoves();
            const uint64_t now = files_.MovesFollowed();
            if (now == moves) break;
            moves = now;
        }
        if (!files_.NamesOfHandle(bytes, length, &names) || names.empty()) break;
        for (const StoredName& name : names) {
            if (!OpenNameOf(*fields, name, &resolved)) continue;
            if (trace) tracer_.Trace(" %s ", resolved.localPath.c_str());
            // Replies name the object by the handle it was issued with.
            std::copy(bytes, bytes + kIssuedHandleBytes, resolved.handle.bytes);
            return resolved;
        }
    }
    // A name the table does not hold (the host restarted since the handle was made).
    if (FindRecorded(*fields, &resolved)) {
        if (trace) tracer_.Trace(" %s ", resolved.localPath.c_str());
        std::copy(bytes, bytes + kIssuedHandleBytes, resolved.handle.bytes);
        return resolved;
    }
    // Removed, replaced, or at a name never recorded: never another object.
    if (trace) tracer_.Trace(" File handle is invalid ");
    ResolvedItem stale;
    return stale;
}

std::optional<FileHandle> NfsItems::MakeHandle(std::string_view path, const platform::ItemIdentity& identity,
                                               bool listed, uint32_t* nameId) const {
    // A path too long for the file system is never stored (it would be stored empty).
    const bool fits = platform::FitsSystemPathLimit(path);
    std::optional<FileHandle> record;
    if (fits)
        record = listed ? files_.GetListedFileId(path, identity, nameId) : files_.GetFileId(path, identity, nameId);
    if (!record) {
        tracer_.Trace("no filehandle(path %s)", fits ? std::string(path).c_str() : "");
        return std::nullopt;
    }
    return record;
}

ResolvedItem NfsItems::ResolvePath(std::string_view path) const {
    ResolvedItem resolved;
    resolved.localPath = files_.LocalFormOf(path);
    platform::ItemIdentity identity;
    if (!OpenLocal(&resolved) || !resolved.item.GetIdentity(&identity)) return ResolvedItem();
    const std::optional<FileHandle> handle = MakeHandle(resolved.localPath, identity, false, &resolved.nameId);
    if (!handle) {
        ResolvedItem none;
        none.status = kNfsErrServerFault;
        return none;
    }
    resolved.handle = *handle;
    resolved.status = kNfsOk;
    return resolved;
}

bool NfsItems::ResolvedElsewhere(const ResolvedItem& was) const {
    const ResolvedItem now = ResolveHandle(was.handle.bytes, kFileHandleSize, false);
    return now.Usable() && now.localPath != was.localPath;
}

ResolvedItem NfsItems::ParentOf(const ResolvedItem& item) const {
    if (item.item.IsTop() || item.localPath == item.top)
        return ResolveHandle(item.handle.bytes, kFileHandleSize, false);
    std::string parent = ParentPart(item.localPath);
    if (!LiesBelow(parent, item.top)) parent = item.top;
    return ResolvePath(parent);
}

PostOpAttr NfsItems::GetAttributes(const ResolvedItem& item) const {
    platform::ItemInfo info;
    if (!item.Usable() || !item.item.Valid() || !item.item.GetInfo(&info)) return std::nullopt;
    return AttributesOf(info);
}

Fattr3 NfsItems::AttributesOf(const platform::ItemInfo& info) const {
    Fattr3 attributes;
    attributes.type = FileTypeOf(info);
    attributes.rdevMajor = info.deviceMajor;
    attributes.rdevMinor = info.deviceMinor;
    attributes.mode = (info.attributes & platform::kAttributeReadOnly) ? kReportedReadOnlyMode : kReportedMode;
    attributes.nlink = info.linkCount;
    attributes.uid = owner_.uid;
    attributes.gid = owner_.gid;
    attributes.size = info.size;
    attributes.used = info.size;
    attributes.fsid = kReportedFsid;
    attributes.fileid = FileIdOf(files_.ServedIdentity(info.identity));
    attributes.atime = TimeOf(info.lastAccessTime, info.lastAccessNanoseconds);
    attributes.mtime = TimeOf(info.lastWriteTime, info.lastWriteNanoseconds);
    attributes.ctime = TimeOf(info.changeTime, info.changeNanoseconds);
    return attributes;
}

PreOpAttr NfsItems::ReadBeforeAttributes(const ResolvedItem& item) const {
    platform::ItemInfo info;
    if (!item.Usable() || !item.item.Valid() || !item.item.GetInfo(&info)) return std::nullopt;
    return BeforeAttributesOf(info);
}

WccAttr NfsItems::BeforeAttributesOf(const platform::ItemInfo& info) {
    WccAttr before;
    before.size = info.size;
    before.mtime = TimeOf(info.lastWriteTime, info.lastWriteNanoseconds);
    before.ctime = TimeOf(info.changeTime, info.changeNanoseconds);
    return before;
}

namespace {

// The stored name and the status of an item in one read; the name is
// exact when it matches the last name of path in letter case too.
bool ReadExactName(const platform::ItemRef& item, std::string_view path, platform::ItemInfo* info) {
    std::optional<std::string> stored = item.Valid() ? item.StoredName(info) : std::nullopt;
    return stored && *stored == LastComponent(path);
}

}  // namespace

ExaminedItem NfsItems::Examine(const ResolvedItem& item) const {
    ExaminedItem examined;
    if (!item.Usable() || !item.item.Valid()) return examined;
    // The stored name is read only of an item that is there: no existence test first.
    platform::ItemInfo info;
    std::optional<std::string> stored = item.item.StoredName(&info);
    if (!stored) return examined;
    examined.attributes = AttributesOf(info);
    examined.exactName = *stored == LastComponent(item.localPath);
    return examined;
}

uint32_t NfsItems::CheckFolderCase(const ResolvedItem& folder, const ExaminedItem& examined) const {
    if (!folder.Usable() || !folder.item.Valid()) return kNfsErrStale;
    if (examined.exactName || platform::IsDriveRoot(folder.localPath)) return kNfsOk;
    return kNfsErrStale;
}

uint32_t NfsItems::ResolveChild(const ResolvedItem& folder, const ExaminedItem& examined, std::string_view childPath,
                                ResolvedItem* child, PostOpAttr* childAttributes) const {
    if (uint32_t status = CheckFolderCase(folder, examined); status != kNfsOk) return status;
    // A child the system cannot serve is too long, never missing: its folder is there.
    if (!platform::FitsSystemPathLimit(childPath)) return kNfsErrNameTooLong;
    platform::ItemRef item;
    if (WalkFromTop(folder, childPath, &item) != platform::WalkResult::kOk) return kNfsErrNoEnt;
    platform::ItemInfo info;
    if (!ReadExactName(item, childPath, &info)) return kNfsErrNoEnt;
    // A name the registry translates (the placeholder of a shared item) names
    // the item elsewhere, and the top of a share of its own is reached from
    // that top: both are resolved at their own place, never as what the walk met.
    if (!NamesChildItself(childPath, folder)) {
        *child = ResolvePath(childPath);
        if (child->status == kNfsErrServerFault) return kNfsErrServerFault;
        if (childAttributes != nullptr) *childAttributes = GetAttributes(*child);
        return kNfsOk;
    }
    std::optional<FileHandle> made = MakeHandle(childPath, info.identity, false, &child->nameId);
    // Without a handle of its own the child cannot be named: no other object's handle is sent.
    if (!made) return kNfsErrServerFault;
    if (childAttributes != nullptr) *childAttributes = AttributesOf(info);
    child->status = kNfsOk;
    child->handle = *made;
    child->localPath = std::string(childPath);
    child->top = folder.top;
    child->openedTop = folder.openedTop;
    child->item = std::move(item);
    return kNfsOk;
}

bool NfsItems::NamesChildItself(std::string_view childPath, const ResolvedItem& folder) const {
    std::string top;
    const std::string local = files_.LocalFormOf(childPath);
    return local == childPath && shares_.ShareTopOf(local, &top) && top == folder.top;
}

std::optional<std::string> NfsItems::MakeChildPath(std::string_view folder, std::string_view name) const {
    std::string child;
    child.reserve(folder.size() + name.size() + 1);
    child.append(folder).push_back(kPathSeparator);
    child.append(name);
    if (!platform::FitsSystemPathLimit(child)) return std::nullopt;
    tracer_.Trace(" %s ", child.c_str());
    return child;
}

}  // namespace vantry::nfs
