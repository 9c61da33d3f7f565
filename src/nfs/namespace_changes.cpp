#include "nfs/namespace_changes.h"

#include <string>

namespace vantry::nfs {

namespace {

// Runs a removal of item; a read-only item is made writable first (Windows
// refuses to remove it even to administrators) and read-only again when the
// removal fails. A link carries no read-only flag of its own and is never
// followed. 0 or the C run-time error number of the removal.
int RemoveMadeWritable(const platform::ItemRef& item, bool (platform::ItemRef::*remove)() const) {
    platform::ItemInfo info;
    if (!item.GetInfo(&info)) return platform::LastCrtError();
    const bool readOnly = (info.attributes & platform::kAttributeReadOnly) != 0 &&
                          (info.attributes & platform::kAttributeReparsePoint) == 0;
    if (readOnly && !item.ChangeWritePermission(platform::kPermissionReadWrite)) return platform::LastCrtError();
    if (!(item.*remove)()) {
        // The reason of the removal, not that of the restore.
        const int error = platform::LastCrtError();
        if (readOnly) (void)item.ChangeWritePermission(platform::kPermissionReadOnly);
        return error;
    }
    return platform::kCrtNoError;
}

}  // namespace

int RemoveFileAndPath(FileHandleTable& files, const platform::ItemRef& item, std::string_view path) {
    const int error = RemoveMadeWritable(item, &platform::ItemRef::RemoveFile);
    if (error == platform::kCrtNoError) files.RemovePath(path);
    return error;
}

int RemoveEmptyFolderAndPath(FileHandleTable& files, const platform::ItemRef& folder, std::string_view path) {
    const int error = RemoveMadeWritable(folder, &platform::ItemRef::RemoveEmptyFolder);
    if (error == platform::kCrtNoError) files.RemovePath(path);
    return error;
}

int RemoveFolderTree(FileHandleTable& files, const platform::ItemRef& folder) {
    const bool removed = folder.RemoveTree([&files](const std::string& windowsPath) { files.RemovePath(windowsPath); });
    return removed ? platform::kCrtNoError : platform::LastCrtError();
}

int RenameAndMovePath(FileHandleTable& files, const platform::ItemRef& from, std::string_view fromPath,
                      const platform::ItemRef& to, std::string_view toPath, RenameTarget target) {
    const auto moving = files.HoldForMove();
    const bool renamed = target == RenameTarget::kReplace ? from.RenameReplacing(to) : from.RenameTo(to);
    if (!renamed) return platform::LastCrtError();
    files.MovePath(fromPath, toPath);
    return platform::kCrtNoError;
}

const char* CrtErrorMessage(int crtError) {
    struct Message { int crt; const char* text; };
    // The texts of the Windows C run-time, so traces read the same on every system.
    static const Message kMessages[] = {
        {platform::kCrtNotPermitted, "Operation not permitted"},
        {platform::kCrtNoEntry, "No such file or directory"},
        {platform::kCrtIo, "Input/output error"},
        {platform::kCrtBadDescriptor, "Bad file descriptor"},
        {platform::kCrtNoMemory, "Not enough space"},
        {platform::kCrtAccessDenied, "Permission denied"},
        {platform::kCrtBusy, "Resource device"},
        {platform::kCrtExists, "File exists"},
        {platform::kCrtCrossDevice, "Improper link"},
        {platform::kCrtNotDirectory, "Not a directory"},
        {platform::kCrtIsDirectory, "Is a directory"},
        {platform::kCrtInvalid, "Invalid argument"},
        {platform::kCrtTooManyOpenFiles, "Too many open files"},
        {platform::kCrtFileTooBig, "File too large"},
        {platform::kCrtNoSpace, "No space left on device"},
        {platform::kCrtReadOnlyVolume, "Read-only file system"},
        {platform::kCrtTooManyLinks, "Too many links"},
        {platform::kCrtNameTooLong, "Filename too long"},
        {platform::kCrtNotEmpty, "Directory not empty"},
    };
    for (const Message& message : kMessages)
        if (message.crt == crtError) return message.text;
    return "Unknown error";
}

}  // namespace vantry::nfs
