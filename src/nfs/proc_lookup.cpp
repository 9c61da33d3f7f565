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
    // A folder renamed between its resolution and the look at its name is
    // looked in again where its handle leads now.
    for (int attempt = 0;; ++attempt) {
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
        if (result.status != kNfsErrStale || !folder.Usable() || attempt == kMoveRetries ||
            !items_.ResolvedElsewhere(folder))
            return result;
    }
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
        // The listing read the child's status through the folder it holds
        // open; only a child that names an item elsewhere is walked to.
        if (childrenNameThemselves || items_.NamesChildItself(childPath, folder)) {
            // A child gone before its status was read has no identity: no handle, no fileid.
            if (entry.hasInfo) {
                described.fileId = FileIdOf(entry.info.identity);
                if (plus) {
                    described.handle = items_.MakeHandle(childPath, entry.info.identity, true);
                    if (described.handle) described.attributes = items_.AttributesOf(entry.info);
                }
            }
        } else {
            holder = items_.ResolvePath(childPath);
            if (holder.Usable()) target = &holder;
        }
    }
    if (target != nullptr) {
        described.handle = target->handle;
        const PostOpAttr attributes = items_.GetAttributes(*target);
        if (attributes) described.fileId = attributes->fileid;
        if (plus) described.attributes = attributes;
    }
    described.name = SentName(entry.name);
    described.cookie = cookie;
    // READDIR sends neither.
    if (!plus) described.handle.reset();
    return described;
}

std::optional<OpenListing> NfsProcedures::ReadListing(const ResolvedItem& folder, const FolderStamp& stamp) {
    std::optional<OpenListing> open = listings_.Take(folder.Id(), stamp);
    if (open) return open;
    open.emplace();
    open->folderId = folder.Id();
    open->stamp = stamp;
    if (open->listing.Open(folder.item) != platform::ListingResult::kOk) return std::nullopt;
    // The dot entries are the procedure's own (a drive root has none to read).
    std::string name;
    while (open->listing.NextName(&name))
        if (name != "." && name != ".." && !CannotBeOneName(name)) open->names.Add(name);
    open->names.Order();
    return open;
}

ReadDirResult NfsProcedures::ReadDirectory(const ReadDirArgs& args, rpc::ReplyRoom& room, bool plus) {
    const ResolvedItem folder = items_.ResolveHandle(args.folder, true);
    ReadDirResult result;
    result.status = folder.status;
    platform::ItemInfo folderInfo;
    if (result.status == kNfsOk) {
        if (folder.item.Valid() && folder.item.GetInfo(&folderInfo))
            result.folderAttributes = items_.AttributesOf(folderInfo);
        if (!result.folderAttributes) result.status = folder.Exists() ? kNfsErrIo : kNfsErrNoEnt;
        else if (result.folderAttributes->type != kNf3Dir) result.status = kNfsErrNotDir;  // a file or a link
    }
    if (result.status != kNfsOk) return result;
    // The verifier is echoed, never checked: a cookie stays good whatever
    // the folder does (listing_order.h).
    result.verifier = args.verifier;

    // "." and ".." come first, then the names ordered after the cookie. The
    // page ends where the next entry would pass the client's counts or the
    // room of the reply; names that share a cookie go on one page together,
    // for the next page to start after all of them.
    const uint32_t replyLimit = std::min(args.replyCount, room.Size());
    const uint64_t generation = listings_.Generation();
    std::optional<OpenListing> open = ReadListing(folder, StampOf(folderInfo));
    result.eof = true;
    if (!open) return result;  // gone or unreadable since its status was read: an empty last page
    // Asked once per page: a page answers for the shares as they were when it began.
    const bool childrenNameThemselves = context_.shares.ChildrenNameThemselves(folder.localPath, folder.top);
    const ListingOrder& names = open->names;
    const size_t dots = args.cookie < kDotDotCookie ? size_t(kDotDotCookie - args.cookie) : 0;
    const size_t first = names.FirstAfter(args.cookie);
    uint32_t used = ReadDirHeadBytes(result.folderAttributes);
    uint32_t entryBytes = 0;
    // Where the entries sharing the last one's cookie began (entries, bytes).
    size_t groupStart = 0;
    uint32_t usedAtGroup = used, entryBytesAtGroup = 0;
    // The page's new names are recorded in one write, before the reply leaves.
    const FileHandleTable::RecordingBatch recording(context_.files);
    for (size_t step = 0; step < dots + (names.Size() - first); ++step) {
        platform::FolderEntry entry;
        uint64_t cookie = 0;
        if (step < dots) {
            cookie = kDotDotCookie - (dots - 1 - step);
            entry.name = cookie == kDotCookie ? "." : "..";
        } else {
            const size_t index = first + (step - dots);
            cookie = names.Cookie(index);
            entry.name = names.Name(index);
        }
        const size_t nameLength = SentName(entry.name).size();
        const uint32_t counted = LargestEntryBytes(nameLength, false);  // what dircount counts
        if (uint64_t(used) + LargestEntryBytes(nameLength, plus) + kListEndBytes > replyLimit ||
            uint64_t(entryBytes) + counted > args.entryCount) {
            result.eof = false;
            if (!result.entries.empty() && result.entries.back().cookie == cookie) {
                result.entries.resize(groupStart);
                used = usedAtGroup;
                entryBytes = entryBytesAtGroup;
            }
            break;
        }
        if (result.entries.empty() || result.entries.back().cookie != cookie) {
            groupStart = result.entries.size();
            usedAtGroup = used;
            entryBytesAtGroup = entryBytes;
        }
        // The status is read as the entry is sent, through the folder the
        // listing holds open: its identity gives the entry's fileid.
        if (step >= dots) open->listing.StatusOf(&entry);
        result.entries.push_back(DescribeEntry(folder, entry, cookie, plus, childrenNameThemselves));
        used += EntryBytes(result.entries.back(), plus);
        entryBytes += counted;
    }
    if (!result.eof && result.entries.empty()) {
        // Not even one entry (or one group sharing a cookie) fits the client's counts.
        result.status = kNfsErrTooSmall;
        return result;
    }
    if (!result.eof) listings_.Keep(std::move(*open), generation);
    return result;
}

}  // namespace vantry::nfs
