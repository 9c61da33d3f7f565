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

LookupResult NfsProcedures::Lookup(const DirOpArgs& args) {
    const ResolvedItem folder = items_.ResolveHandle(args.directory, false);
    // One status read of the folder serves its type, its name check and its
    // attributes in the reply: a LOOKUP changes nothing.
    const ExaminedItem examined = items_.Examine(folder);
    LookupResult result;
    result.status = folder.status;
    std::optional<FileHandle> child;
    if (result.status == kNfsOk)
        result.status = LookupChild(folder, examined, args.name.Text(), &child, &result.objectAttributes);
    if (result.status == kNfsOk) result.object = *child;
    result.folderAttributes = examined.attributes;
    return result;
}

namespace {

// A name the path buffers cannot hold is sent empty.
std::string_view SentName(const std::string& name) {
    return name.size() < kPathBufferUnits ? std::string_view(name) : std::string_view();
}

}  // namespace

DirectoryEntry NfsProcedures::DescribeEntry(const ResolvedItem& folder, const platform::FolderEntry& entry,
                                            uint64_t cookie, bool plus, bool childrenNameThemselves) {
    // The item the entry names: the folder itself, its parent, or a child.
    ResolvedItem holder;
    const ResolvedItem* target = nullptr;
    DirectoryEntry described;
    if (entry.name == ".") {
        target = &folder;
    } else if (entry.name == "..") {
        holder = items_.ParentOf(folder);
        if (holder.Usable()) target = &holder;
    } else {
        std::string childPath = folder.localPath + kPathSeparator + entry.name;
        described.handle = items_.MakeHandle(childPath, true);
        if (described.handle && plus) {
            // The listing read the child's status through the folder it holds
            // open; only a child that names an item elsewhere is walked to.
            if (entry.hasInfo &&
                (childrenNameThemselves || items_.NamesChildItself(*described.handle, childPath, folder))) {
                described.attributes = items_.AttributesOf(entry.info, described.handle->FileId());
            } else {
                holder = items_.ResolveHandle(described.handle->bytes, kFileHandleSize, false);
                target = &holder;
            }
        }
    }
    if (target != nullptr && !described.handle) described.handle = target->handle;
    if (plus && target != nullptr) described.attributes = items_.GetAttributes(*target);
    described.fileId = described.handle ? described.handle->FileId() : 0;
    described.name = SentName(entry.name);
    described.cookie = cookie;
    // READDIR sends neither.
    if (!plus) described.handle.reset();
    return described;
}

ReadDirResult NfsProcedures::ReadDirectory(const ReadDirArgs& args, rpc::ReplyRoom& room, bool plus) {
    const ResolvedItem folder = items_.ResolveHandle(args.folder, true);
    ReadDirResult result;
    result.status = folder.status;
    platform::ItemInfo folderInfo;
    if (result.status == kNfsOk) {
        if (folder.item.Valid() && folder.item.GetInfo(&folderInfo))
            result.folderAttributes = items_.AttributesOf(folderInfo, folder.handle.FileId());
        if (!result.folderAttributes) result.status = folder.Exists() ? kNfsErrIo : kNfsErrNoEnt;
        else if (result.folderAttributes->type != kNf3Dir) result.status = kNfsErrNotDir;  // a file or a link
    }
    if (result.status != kNfsOk) return result;
    // The verifier is echoed, never checked.
    result.verifier = args.verifier;

    // The cookie is a position in the folder's enumeration: the entry at
    // position p carries p + 1. All 64 bits count: a cookie beyond the end
    // gives an empty last page, never a wrapped position. The page ends
    // where the next entry would pass the client's counts or the room of the
    // reply.
    const uint32_t replyLimit = std::min(args.replyCount, room.Size());
    const FolderStamp stamp = StampOf(folderInfo);
    const uint64_t generation = listings_.Generation();
    std::optional<OpenListing> open = listings_.Take(folder.Id(), args.cookie, stamp);
    if (!open) {
        open.emplace();
        open->folderId = folder.Id();
        open->stamp = stamp;
        open->cookie = args.cookie;
        if (open->listing.Open(folder.item) != platform::ListingResult::kOk) open.reset();
        std::string skipped;
        bool more = open.has_value();
        for (uint64_t skip = args.cookie; more && skip > 0; --skip) more = open->listing.NextName(&skipped);
        if (!more) open.reset();
    }

    // Asked once per page: a page answers for the shares as they were when it began.
    const bool childrenNameThemselves = plus && context_.shares.ChildrenNameThemselves(folder.localPath, folder.top);
    result.eof = true;
    uint32_t used = ReadDirHeadBytes(result.folderAttributes);
    uint32_t entryBytes = 0;
    while (open) {
        if (!open->pending) {
            platform::FolderEntry entry;
            if (!(plus ? open->listing.Next(&entry) : open->listing.NextName(&entry.name))) break;
            open->pending = std::move(entry);
        }
        const platform::FolderEntry& entry = *open->pending;
        if (!CannotBeOneName(entry.name)) {
            const size_t nameLength = SentName(entry.name).size();
            const uint32_t counted = LargestEntryBytes(nameLength, false);  // what dircount counts
            if (uint64_t(used) + LargestEntryBytes(nameLength, plus) + kListEndBytes > replyLimit ||
                uint64_t(entryBytes) + counted > args.entryCount) {
                result.eof = false;
                break;
            }
            result.entries.push_back(DescribeEntry(folder, entry, open->cookie + 1, plus, childrenNameThemselves));
            used += EntryBytes(result.entries.back(), plus);
            entryBytes += counted;
        }
        ++open->cookie;
        open->pending.reset();
    }
    if (!result.eof && result.entries.empty()) {
        // Not even one entry fits the client's counts.
        result.status = kNfsErrTooSmall;
        return result;
    }
    if (!result.eof) listings_.Keep(std::move(*open), generation);
    return result;
}

}  // namespace vantry::nfs
