// LOOKUP, READDIR and READDIRPLUS: walking the tree below a directory handle.
#include "nfs/nfs_program.h"
#include "nfs/nfs_records.h"
#include "nfs/path_text.h"

namespace vantry::nfs {

namespace {

// Entries per READDIR or READDIRPLUS reply, whatever the client's counts.
constexpr uint32_t kEntriesPerPage = 10;

// A listed name that no path of ours can name as one component.
bool CannotBeOneName(const std::string& name) { return name.find(kPathSeparator) != std::string::npos; }

}  // namespace

uint32_t CVRXCmd::LookupChild(const ResolvedItem& folder, std::string_view name, std::optional<CFileHandle>* handle,
                              PostOpAttr* attributes) {
    platform::ItemInfo info;
    // Only a folder holds names; a link is never followed below a share top,
    // so it is no directory here either.
    if (folder.Exists() && folder.item.GetInfo(&info) && FileTypeOf(info.attributes) != kNf3Dir)
        return kNfsErrNotDir;
    if (uint32_t nameStatus = CheckFileName(name); nameStatus != kNfsOk) return nameStatus;

    // "." and ".." name the folder and its parent (clamped at the share top),
    // never paths of their own.
    if (name == "." || name == "..") {
        if (uint32_t status = items_.CheckFolderCase(folder); status != kNfsOk) return status;
        if (!NfsItems::HasExactName(folder.item, folder.localPath)) return kNfsErrNoEnt;
        if (name == ".") {
            Trace(" %s ", folder.localPath.c_str());
            *handle = folder.handle;
            *attributes = items_.GetAttributes(folder);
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
    uint32_t status = items_.ResolveChild(folder, childPath.value_or(std::string()), &child);
    if (status != kNfsOk) return status;
    *handle = child.handle;
    *attributes = items_.GetAttributes(child);
    return kNfsOk;
}

uint32_t CVRXCmd::Lookup(Call& call) {
    DirOpArgs args;
    ReadDirOpArgs(call.input, &args);
    ResolvedItem folder = items_.ResolveHandle(args.directory, false);
    uint32_t status = folder.status;
    std::optional<CFileHandle> childHandle;
    PostOpAttr childAttributes;
    if (status == kNfsOk) status = LookupChild(folder, args.name.Text(), &childHandle, &childAttributes);
    const PostOpAttr folderAttributes = items_.GetAttributes(folder);

    call.output.WriteUInt32(status);
    if (status == kNfsOk) {
        WriteFileHandle3(call.output, *childHandle);
        WritePostOpAttr(call.output, childAttributes);
    }
    WritePostOpAttr(call.output, folderAttributes);
    return status;
}

void CVRXCmd::WriteDirectoryEntry(rpc::IVRXOutputBuffer& output, const ResolvedItem& folder, const std::string& name,
                                  uint64_t cookie, bool plus) {
    // The item the entry names: the folder itself, its parent, or a child.
    ResolvedItem holder;
    const ResolvedItem* target = nullptr;
    std::optional<CFileHandle> handle;
    if (name == ".") {
        target = &folder;
    } else if (name == "..") {
        holder = items_.ParentOf(folder);
        if (holder.Usable()) target = &holder;
    } else {
        std::string childPath = folder.localPath + kPathSeparator + name;
        handle = items_.MakeHandle(childPath);
        if (handle && plus) {
            holder = items_.ResolveHandle(handle->bytes, kFileHandleSize, false);
            target = &holder;
        }
    }
    if (target != nullptr && !handle) handle = target->handle;

    output.WriteUInt32(1);
    output.WriteUInt64(handle ? handle->Id() : 0);
    // A name the path buffers cannot hold is sent empty.
    WriteString3(output, name.size() < kPathBufferUnits ? std::string_view(name) : std::string_view());
    output.WriteUInt64(cookie);
    if (!plus) return;
    WritePostOpAttr(output, target != nullptr ? items_.GetAttributes(*target) : PostOpAttr());
    WritePostOpFh3(output, handle);
}

uint32_t CVRXCmd::ReadDirectory(Call& call, bool plus) {
    ResolvedItem folder = items_.ReadHandlePath(call.input);
    const uint64_t cookie = ReadUInt64(call.input);
    const uint64_t verifier = ReadUInt64(call.input);
    ReadUInt32(call.input);  // dircount or count: pages have a fixed size
    if (plus) ReadUInt32(call.input);  // maxcount

    uint32_t status = folder.status;
    PostOpAttr folderAttributes;
    if (status == kNfsOk && !folder.Exists()) status = kNfsErrNoEnt;
    if (status == kNfsOk) {
        folderAttributes = items_.GetAttributes(folder);
        if (!folderAttributes) status = kNfsErrIo;
        else if (folderAttributes->type != kNf3Dir) status = kNfsErrNotDir;  // a file or a link
    }
    call.output.WriteUInt32(status);
    WritePostOpAttr(call.output, folderAttributes);
    if (status != kNfsOk) return status;
    // The verifier is echoed, never checked.
    call.output.WriteUInt64(verifier);

    // The cookie is a position in the folder's enumeration: the entry at
    // position p carries p + 1. All 64 bits count: a cookie beyond the end
    // gives an empty last page, never a wrapped position.
    bool eof = true;
    platform::FolderListing listing;
    if (listing.Open(folder.item) == platform::ListingResult::kOk) {
        platform::FolderEntry entry;
        bool more = listing.Next(&entry);
        for (uint64_t skip = cookie; more && skip > 0; --skip) more = listing.Next(&entry);
        uint64_t position = cookie;
        uint32_t written = 0;
        while (more) {
            ++position;
            if (!CannotBeOneName(entry.name)) {
                WriteDirectoryEntry(call.output, folder, entry.name, position, plus);
                if (++written == kEntriesPerPage) {
                    eof = false;
                    break;
                }
            }
            more = listing.Next(&entry);
        }
    }
    call.output.WriteUInt32(0);
    call.output.WriteUInt32(eof ? 1 : 0);
    return status;
}

}  // namespace vantry::nfs
