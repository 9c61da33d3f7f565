// What the share registry needs from the file system: the kind of an item,
// and the removal of its own staging folder. Paths are Windows-form UTF-8
// drive paths (see drive_paths.h).
#pragma once

#include <string_view>

namespace vantry::platform {

enum class ItemKind {
    kFolder,         // a folder, links followed
    kFileOrMissing,  // anything else, or nothing there (also a drive with no mapping)
    kError,          // the status could not be read for another reason (access refused...)
};

ItemKind ReadItemKind(std::string_view windowsPath);

enum class FolderRemoval {
    kRemoved,
    kMissing,  // nothing there (or a folder on the way is missing)
    kRefused,  // not a plain folder strictly below the base, or a link on the way
    kFailed,   // removal started or could not start; what could be removed is gone
};

// Removes the folder `relativePath` below `baseFolder` with everything in it.
// relativePath is one or more components separated by "\" or "/"; a "." or
// ".." component, or no component at all, is refused. The folder and every
// folder between it and the base must be real folders, not links; inside it
// a link is removed as a link, so nothing outside the folder is touched.
FolderRemoval RemoveFolderTreeBelow(std::string_view baseFolder, std::string_view relativePath);

}  // namespace vantry::platform
