/*
 * Turns a folder's handle bytes into an id, and the id into a held mutex. The Held given back owns
 * the locks and releases them when it is destroyed, so it must outlive the change it covers.
 */
#include "nfs/folder_locks.h"

#include <algorithm>

#include "nfs/file_handle_table.h"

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
    // Ids 5 and 69 both map to lock 5, and one thread must not lock a std::mutex twice.
    if (high != low) held.second_ = std::unique_lock(locks_[high]);
    return held;
}

uint32_t FolderLocks::IdOfHandleBytes(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length < kFileIdBytes) return 0;
    uint32_t id = 0;
    for (size_t i = 0; i < kFileIdBytes; ++i) id |= uint32_t(bytes[i]) << (8 * i);
    return id;
}

}  // namespace vantry::nfs
