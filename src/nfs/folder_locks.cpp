/*
 * Turns handle bytes into a folder number, and that number into mutexes held until the returned
 * Held is destroyed.
 */
#include "nfs/folder_locks.h"

#include <algorithm>

#include "nfs/file_handle.h"

namespace vantry::nfs {

FolderLocks::Held FolderLocks::Hold(uint32_t folderId) {
    Held held;
    held.first_ = std::unique_lock(locks_[IndexOf(folderId)]);
    return held;
}

FolderLocks::Held FolderLocks::Hold(uint32_t oneFolderId, uint32_t otherFolderId) {
    const size_t low = std::min(IndexOf(oneFolderId), IndexOf(otherFolderId));
    const size_t high = std::max(IndexOf(oneFolderId), IndexOf(otherFolderId));
    Held held;
    held.first_ = std::unique_lock(locks_[low]);
    // Ids 3 and 67 both give index 3; locking one std::mutex twice on a thread is undefined, so
    // second_ stays empty.
    if (high != low) held.second_ = std::unique_lock(locks_[high]);
    return held;
}

uint32_t FolderLocks::IdOfHandleBytes(const uint8_t* bytes, size_t length) {
    const std::optional<HandleFields> fields = ReadHandleFields(bytes, length);
    if (!fields) return 0;
    const uint64_t key = IdentityKeyOf(fields->volume, fields->fileLow);
    // XOR lets both halves of the key count: 0x0000000500000003 gives 5 ^ 3 = 6.
    return uint32_t(key ^ (key >> 32));
}

}  // namespace vantry::nfs
