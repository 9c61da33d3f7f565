// Finding an object by its identity alone, through the system's own index of
// file ids, for a handle whose object was renamed or moved while no name of
// it was known (the server was down meanwhile).
#pragma once

#include <cstdint>
#include <string>

namespace vantry::platform {

class ShareTop;

// Whether the system keeps an index of file ids that FindPathById can use:
// Windows (OpenFileById); POSIX has none open to an unprivileged process.
bool SystemFindsItemsById();

// The path, in the form of the top's path (its drive form and text, then
// "\" and the names below it), of the object with this volume serial and
// low half of its file id, found through the system's index with the share
// top as the hint; the object is examined as it is (a link is not
// followed). False where the system keeps no such index (POSIX: always),
// when nothing has the id, when what has it is of another volume, or when
// its path does not lie at or below the top; LastCrtError gives kCrtNoEntry
// then, another reason when a call failed. Only a candidate: the path is to
// be walked from the top as any other and what it leads to checked again
// (the high half of the id and the guard are not looked at here, and the
// object may move before the walk).
bool FindPathById(const ShareTop& top, uint64_t volume, uint64_t fileLow, std::string* path);

}  // namespace vantry::platform
