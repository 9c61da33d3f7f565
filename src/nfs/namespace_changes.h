// The file-system side of the namespace procedures: removing and renaming
// items while the file handle table follows, so that a removed item's handles
// go stale and a renamed item (and everything inside it) keeps its ids.
#pragma once

#include <string_view>

#include "nfs/file_handle_table.h"
#include "platform/file_services.h"

namespace vantry::nfs {

// Removes a file or a link (as the link) and forgets its path. A read-only
// file is made writable first and read-only again when the removal fails.
// 0 or the C run-time error number of the failure; a folder is refused.
int RemoveFileAndPath(FileHandleTable& files, const platform::ItemRef& item, std::string_view path);

// Removes an empty folder (kCrtNotEmpty, and nothing changes, when it holds
// anything) and forgets its path. A read-only folder is made writable first
// and read-only again when the removal fails.
int RemoveEmptyFolderAndPath(FileHandleTable& files, const platform::ItemRef& folder, std::string_view path);

// Removes a folder with everything below it (a link met inside is removed,
// never entered); every removed item is forgotten by the table, also those
// removed before a failure. 0 or the C run-time error number of the failure
// (a folder that cannot be listed is a failure).
int RemoveFolderTree(FileHandleTable& files, const platform::ItemRef& folder);

enum class RenameTarget {
    kFreeName,  // nothing may be there: an existing item is never replaced
    kReplace,   // an existing item is replaced in the same step (ItemRef::RenameReplacing)
};

// Renames `from` onto `to`; on success the stored path and everything below
// it move with their ids, and what was stored under toPath (a replaced item,
// everything below it) is forgotten, so its handles go stale. 0 or the C
// run-time error number (nothing moves then).
int RenameAndMovePath(FileHandleTable& files, const platform::ItemRef& from, std::string_view fromPath,
                      const platform::ItemRef& to, std::string_view toPath, RenameTarget target);

// The text the C run-time gives for an error number, for traces.
const char* CrtErrorMessage(int crtError);

}  // namespace vantry::nfs
