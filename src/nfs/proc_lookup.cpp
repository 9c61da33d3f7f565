// LOOKUP, READDIR and READDIRPLUS: walking the tree below a directory handle.
#include "nfs/nfs_procedures.h"

#include <algorithm>

#include "nfs/nfs_records.h"
#include "nfs/path_text.h"

namespace vantry::nfs {

namespace {

// A listed name that no path of ours can name as one component.
bool CannotBeOneName(const std::string& name) { return name.find(kPathSeparator) != std::string::npos; }

}  // namespace

uint32_t NfsProcedures::LookupChild(const ResolvedItem& folder, const ExaminedItem& examined, std::string_view name,
                              std::optional<FileHandle>* handle, PostOpAttr* attributes) {
    // Only a folder holds names; a link is never followed below a share top,
    // so it is no directory here either.
    if (examined.attributes && examined.attributes->type != kNf3Dir) return kNfsErrNotDir;
    if (uint32_t nameStatus = CheckFileName(name); nameStatus != kNfsOk) return nameStatus;

    // "." and ".." name the folder and its parent (clamped at the share top),
    // never paths of their own.
    if (name == "." || name == "..") {
        if (uint32_t status = items_.CheckFolderCase(folder, examined); status != kNfsOk) return status;
        if (!examined.exactName) return kNfsErrNoEnt;
        if (name == ".") {
            Trace(" %s ", folder.localPath.c_str());
            *handle = folder.handle;
            *attributes = examined.attributes;
            return kNfsOk;
        }
        ResolvedItem parent = items_.ParentOf(folder);
        Trace(" %s ", parent.localPath.c_str());
        if (!parent.Usable()) return kNfsErrServerFault;
        *handle = parent.handle;
        *attributes = items_.GetAttributes(parent);
        return kNfsOk;
    }

    std::optional<std::string> childPath = items_.MakeChildPath(folder.localPath, name);
    ResolvedItem child;
    uint32_t status = items_.ResolveChild(folder, examined, childPath.value_or(std::string()), &child, attributes);
    if (status != kNfsOk) return status;
    *handle = child.handle;
    return kNfsOk;
}

uint32_t NfsProcedures::Lookup(Call& call) {
    DirOpArgs args;
    ReadDirOpArgs(call.input, &args);
    ResolvedItem folder = items_.ResolveHandle(args.directory, false);
    // One status read of the folder serves its type, its name check and its
    // attributes in the reply: a LOOKUP changes nothing.
    const ExaminedItem examined = items_.Examine(folder);
    uint32_t status = folder.status;
    std::optional<FileHandle> childHandle;
    PostOpAttr childAttributes;
    if (status == kNfsOk) status = LookupChild(folder, examined, args.name.Text(), &childHandle, &childAttributes);

    call.output.WriteUInt32(status);
    if (status == kNfsOk) {
        WriteFileHandle3(call.output, *childHandle);
        WritePostOpAttr(call.output, childAttributes);
    }
    WritePostOpAttr(call.output, examined.attributes);
    return status;
}

namespace {

// Encoded bytes of one entry3 / entryplus3 before its name's bytes: value
// follows, fileid, name length, cookie; READDIRPLUS adds the largest
// name_attributes and name_handle.
constexpr uint32_t kEntryBytes = 4 + 8 + 4 + 8;
constexpr uint32_t kEntryPlusBytes = kEntryBytes + kPostOpAttrBytes + 4 + kFileHandle3Bytes;
// The end of the entry list and eof.
constexpr uint32_t kListEndBytes = 4 + 4;

uint32_t PaddedLength(size_t length) { return uint32_t((length + 3) & ~size_t(3)); }

// A name the path buffers cannot hold is sent empty.
std::string_view SentName(const std::string& name) {
    return name.size() < kPathBufferUnits ? std::string_view(name) : std::string_view();
}

}  // namespace

void NfsProcedures::WriteDirectoryEntry(net::XdrOutput& output, const ResolvedItem& folder,
                                  const platform::FolderEntry& entry, uint64_t cookie, bool plus,
                                  bool childrenNameThemselves) {
    // The item the entry names: the folder itself, its parent, or a child.
    ResolvedItem holder;
    const ResolvedItem* target = nullptr;
    std::optional<FileHandle> handle;
    PostOpAttr attributes;
    if (entry.name == ".") {
        target = &folder;
    } else if (entry.name == "..") {
        holder = items_.ParentOf(folder);
        if (holder.Usable()) target = &holder;
    } else {
        std::string childPath = folder.localPath + kPathSeparator + entry.name;
        handle = items_.MakeHandle(childPath, true);
        if (handle && plus) {
            // The listing read the child's status through the folder it holds
            // open; only a child that names an item elsewhere is walked to.
            if (entry.hasInfo && (childrenNameThemselves || items_.NamesChildItself(*handle, childPath, folder))) {
                attributes = items_.AttributesOf(entry.info, handle->Id());
            } else {
                holder = items_.ResolveHandle(handle->bytes, kFileHandleSize, false);
                target = &holder;
            }
        }
    }
    if (target != nullptr && !handle) handle = target->handle;
    if (plus && target != nullptr) attributes = items_.GetAttributes(*target);

    output.WriteUInt32(1);
    output.WriteUInt64(handle ? handle->Id() : 0);
    WriteString3(output, SentName(entry.name));
    output.WriteUInt64(cookie);
    if (!plus) return;
    WritePostOpAttr(output, attributes);
    WritePostOpFh3(output, handle);
}

uint32_t NfsProcedures::ReadDirectory(Call& call, bool plus) {
    const uint32_t bodyStart = call.output.Tell();
    ResolvedItem folder = items_.ReadHandlePath(call.input);
    const uint64_t cookie = ReadUInt64(call.input);
    const uint64_t verifier = ReadUInt64(call.input);
    // READDIR's count bounds the whole reply; READDIRPLUS's dircount bounds
    // the entries without their attributes and handles, maxcount the reply.
    const uint32_t count = ReadUInt32(call.input);
    const uint32_t replyCount = plus ? ReadUInt32(call.input) : count;
    const uint32_t entryCount = plus ? count : UINT32_MAX;

    uint32_t status = folder.status;
    PostOpAttr folderAttributes;
    platform::ItemInfo folderInfo;
    if (status == kNfsOk) {
        if (folder.item.Valid() && folder.item.GetInfo(&folderInfo))
            folderAttributes = items_.AttributesOf(folderInfo, folder.Id());
        if (!folderAttributes) status = folder.Exists() ? kNfsErrIo : kNfsErrNoEnt;
        else if (folderAttributes->type != kNf3Dir) status = kNfsErrNotDir;  // a file or a link
    }
    call.output.WriteUInt32(status);
    WritePostOpAttr(call.output, folderAttributes);
    if (status != kNfsOk) return status;
    // The verifier is echoed, never checked.
    call.output.WriteUInt64(verifier);

    // The cookie is a position in the folder's enumeration: the entry at
    // position p carries p + 1. All 64 bits count: a cookie beyond the end
    // gives an empty last page, never a wrapped position. The page ends
    // where the next entry would pass the client's counts or the room of the
    // output buffer.
    const uint32_t room = call.output.Room() + (call.output.Tell() - bodyStart);
    const uint32_t replyLimit = std::min(replyCount, room);
    const FolderStamp stamp = StampOf(folderInfo);
    const uint64_t generation = listings_.Generation();
    std::optional<OpenListing> open = listings_.Take(folder.Id(), cookie, stamp);
    if (!open) {
        open.emplace();
        open->folderId = folder.Id();
        open->stamp = stamp;
        open->cookie = cookie;
        if (open->listing.Open(folder.item) != platform::ListingResult::kOk) open.reset();
        std::string skipped;
        bool more = open.has_value();
        for (uint64_t skip = cookie; more && skip > 0; --skip) more = open->listing.NextName(&skipped);
        if (!more) open.reset();
    }

    // Asked once per page: a page answers for the shares as they were when it began.
    const bool childrenNameThemselves = plus && context_.shares.ChildrenNameThemselves(folder.localPath, folder.top);
    bool eof = true;
    uint32_t written = 0;
    uint32_t entryBytes = 0;
    while (open) {
        if (!open->pending) {
            platform::FolderEntry entry;
            if (!(plus ? open->listing.Next(&entry) : open->listing.NextName(&entry.name))) break;
            open->pending = std::move(entry);
        }
        const platform::FolderEntry& entry = *open->pending;
        if (!CannotBeOneName(entry.name)) {
            const uint32_t nameBytes = PaddedLength(SentName(entry.name).size());
            const uint32_t size = (plus ? kEntryPlusBytes : kEntryBytes) + nameBytes;
            const uint32_t used = call.output.Tell() - bodyStart;
            if (uint64_t(used) + size + kListEndBytes > replyLimit ||
                uint64_t(entryBytes) + kEntryBytes + nameBytes > entryCount) {
                eof = false;
                break;
            }
            WriteDirectoryEntry(call.output, folder, entry, open->cookie + 1, plus, childrenNameThemselves);
            entryBytes += kEntryBytes + nameBytes;
            ++written;
        }
        ++open->cookie;
        open->pending.reset();
    }
    if (!eof && written == 0) {
        // Not even one entry fits the client's counts.
        call.output.DiscardFrom(bodyStart);
        call.output.WriteUInt32(kNfsErrTooSmall);
        WritePostOpAttr(call.output, folderAttributes);
        return kNfsErrTooSmall;
    }
    if (!eof) listings_.Keep(std::move(*open), generation);
    call.output.WriteUInt32(0);
    call.output.WriteUInt32(eof ? 1 : 0);
    return status;
}

}  // namespace vantry::nfs
