// The locks that serialise the namespace changes of one folder (CREATE,
// MKDIR, SYMLINK, REMOVE, RMDIR, RENAME, LINK): a change looks at a name,
// changes the folder and then the file handle table, and another change of
// the same folder must not come between. Changes of other folders go on.
//
// A folder is known by the identity the handle the call names it with
// carries, and identities map onto a fixed set of locks: the memory is bounded whatever the
// number of folders, and two folders that share a lock only wait for each
// other. A call holding two folders (RENAME) takes their locks in the order
// of the set, and the same lock once, so no two calls wait for each other in
// a circle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vantry::nfs {

class FolderLocks {
public:
    static constexpr size_t kLockCount = 64;

    // What a call holds: the lock of one folder, or of two.
    class Held {
    public:
        Held() = default;

    private:
        friend class FolderLocks;
        std::unique_lock<std::mutex> first_;
        std::unique_lock<std::mutex> second_;
    };

    Held Hold(uint32_t folderId);
    Held Hold(uint32_t oneFolderId, uint32_t otherFolderId);

    // A number of the identity a handle's bytes carry (0 for bytes that are no handle of ours).
    static uint32_t IdOfHandleBytes(const uint8_t* bytes, size_t length);

private:
    static size_t IndexOf(uint32_t folderId) { return folderId % kLockCount; }
    std::array<std::mutex, kLockCount> locks_;
};

}  // namespace vantry::nfs
