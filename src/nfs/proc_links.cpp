// SYMLINK and READLINK. A link's target is the client's text, stored as data:
// nothing here resolves it, neither when the link is made nor when it is read.
#include "nfs/nfs_procedures.h"
#include "nfs/nfs_records.h"
#include "nfs/path_text.h"
#include "platform/relative_paths.h"

namespace vantry::nfs {

namespace {

// READLINK's status and, when it is kNfsOk, the text.
ReadLinkResult ReadLinkOf(const ResolvedItem& link) {
    ReadLinkResult result;
    if (!link.Usable()) {
        result.status = link.status;
        return result;
    }
    if (!link.Exists()) {
        result.status = kNfsErrNoEnt;
        return result;
    }
    platform::LinkTarget target;
    if (!link.item.ReadLinkTarget(&target)) {
        // A file or folder is no link (kCrtInvalid gives NFS3ERR_INVAL): an
        // empty target would make it look like a link to nothing.
        result.status = NfsStatusOfCrtError(platform::LastCrtError());
        return result;
    }
    // What SYMLINK stored goes back as it is: the client resolves it on its
    // side (the server itself never follows a link below a share's top).
    if (target.form == platform::LinkTargetForm::kText) {
        result.target = std::move(target.text);
        return result;
    }
    // A drive path a Windows host stored: inside the share, the way there
    // from the link's folder; outside, a link to nothing (the empty text),
    // so that nothing shows where the share lies on the host.
    result.target = platform::LinkTextOfDrivePathTarget(link.localPath, link.top, target.text,
                                                      platform::LetterCase::kIgnored)
                      .value_or(std::string());
    return result;
}

}  // namespace

ReadLinkResult NfsProcedures::ReadLink(const HandleArgs& args) {
    const ResolvedItem link = items_.ResolveHandle(args.object, true);
    ReadLinkResult result = ReadLinkOf(link);
    result.attributes = items_.GetAttributes(link);
    return result;
}

uint32_t NfsProcedures::CreateLinkIn(const ResolvedItem& folder, std::string_view name, std::string_view target,
                               std::optional<FileHandle>* handle, PostOpAttr* attributes) {
    if (!folder.Usable()) return folder.status;
    // A folder handle whose folder is gone names nothing any more.
    if (!folder.Exists()) return kNfsErrStale;
    platform::ItemInfo info;
    if (!folder.item.GetInfo(&info)) return NfsStatusOfCrtError(platform::LastCrtError());
    if (FileTypeOf(info.attributes) != kNf3Dir) return kNfsErrNotDir;  // a file, or a link never followed
    if (uint32_t status = CheckFileName(name); status != kNfsOk) return status;
    if (name == "." || name == "..") return kNfsErrInval;  // they name the folder and its parent
    if (target.empty() || target.find('\0') != std::string_view::npos) return kNfsErrInval;

    std::optional<std::string> linkPath = items_.MakeChildPath(folder.localPath, name);
    if (!linkPath) return kNfsErrNameTooLong;
    platform::ItemRef item;
    if (NfsItems::WalkFromTop(folder, *linkPath, &item) != platform::WalkResult::kOk) return kNfsErrStale;
    if (!item.CreateSymbolicLink(target)) {
        Trace("An error occurs or file already exists.");
        // A name that is taken already stays what it was: EXIST, never a
        // success for a link that was not made.
        return NfsStatusOfCrtError(platform::LastCrtError());
    }
    // The link made is the one read here: its folder is held open by item.
    platform::ItemInfo made;
    if (!item.GetInfo(&made)) return kNfsOk;
    *handle = items_.MakeHandle(*linkPath, made.identity);
    if (*handle) *attributes = items_.AttributesOf(made);
    return kNfsOk;
}

NewObjectResult NfsProcedures::Symlink(const SymlinkArgs& args) {
    // A link carries no attributes of its own: args.attributes is not used.
    const FolderLocks::Held held = HoldFolder(args.where.directory);
    const ResolvedItem folder = items_.ResolveHandle(args.where.directory, false);
    NewObjectResult result;
    result.status =
        CreateLinkIn(folder, args.where.name.Text(), args.target.Text(), &result.object, &result.objectAttributes);
    // No before-attributes: the reply carries the folder's state after the call only.
    result.folderAfter = items_.GetAttributes(folder);
    return result;
}

}  // namespace vantry::nfs
