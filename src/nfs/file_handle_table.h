// The file handle table: every distinct path seen gets a file id, and the id
// with its generation is its NFS file handle. Paths are kept in a tree of
// components so that a handle leads back to its path, and renames and
// removals keep the tree in step. What a removal forgets is freed, and its
// id is handed out again under a new generation, so the table holds what is
// stored now, not everything ever stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/threads.h"

namespace vantry::nfs {

constexpr size_t kFileHandleSize = 64;
// Bytes of a handle that carry the id.
constexpr size_t kFileIdBytes = 4;
// Bytes 4 to 11 carry a random value drawn once per table (once per load of
// the library): a handle from an earlier load, or one made up by counting
// ids, does not resolve.
constexpr size_t kLoadValueOffset = kFileIdBytes;
constexpr size_t kLoadValueBytes = 8;
// Bytes 12 to 15 carry the id's generation: it counts how often the id was
// handed out before, so a handle of a forgotten object never resolves to the
// object that has its id now. A handle shorter than these 16 bytes never
// resolves.
constexpr size_t kGenerationOffset = kLoadValueOffset + kLoadValueBytes;
constexpr size_t kGenerationBytes = 4;
constexpr size_t kIssuedHandleBytes = kGenerationOffset + kGenerationBytes;
constexpr size_t kFileIdBlockSlots = 1024;
constexpr uint64_t kFileIdCount = uint64_t(1) << 32;

// The 64-byte handle of one id: the id as unsigned 32-bit little-endian in
// bytes 0 to 3, the table's load value in bytes 4 to 11, the generation as
// unsigned 32-bit little-endian in bytes 12 to 15, zeros after it; exactly
// what goes on the wire. An id handed out for the first time has generation
// 0, so its handle has zeros from byte 12 on.
struct FileHandle {
    uint8_t bytes[kFileHandleSize] = {};
    uint32_t Id() const;
    uint32_t Generation() const;
    // The fileid of the object the handle names: never 0, which programs
    // take for "no file" (the root's id is 0), and another one for an id
    // handed out again under a new generation.
    uint64_t FileId() const;
};

// Turns a stored path into a local path (the share registry implements it).
class IStoredPathTranslator {
public:
    virtual bool TranslateToLocalPath(const std::string& stored, std::string* local) const = 0;

protected:
    ~IStoredPathTranslator() = default;
};

// What the table holds now, by its own count.
struct FileHandleTableUsage {
    size_t liveNodes = 0;  // stored paths
    size_t bytes = 0;      // the memory it holds for them: slots, name index, long names
};

// Calls of many connections use the table at once; it has a lock of its
// own. Lookups (a handle's path, a path's handle already stored) hold it
// shared and write nothing; stores, removals and moves hold it exclusively.
// Resolving a handle of a listed-only path promotes it to used: the rare
// promotion takes the lock exclusively after the shared lookup. The
// translator is called with the lock not held, so the table's lock is taken
// inside no other of the table's callers' locks but the call gate and the
// folder locks, and holds none inside it.
class FileHandleTable {
public:
    // Paths stored only because a listing reported them, and not used since,
    // that the table keeps at most; the oldest of them is forgotten first.
    static constexpr size_t kListedOnlyLimit = 65536;

    FileHandleTable();
    // A table with ids 0 to idCapacity - 1 at most (capped at kFileIdCount - 1:
    // the highest id marks "none").
    explicit FileHandleTable(uint64_t idCapacity, size_t listedOnlyLimit = kListedOnlyLimit);
    ~FileHandleTable();
    FileHandleTable(const FileHandleTable&) = delete;
    FileHandleTable& operator=(const FileHandleTable&) = delete;

    void SetTranslator(const IStoredPathTranslator* translator);  // may be null (no translation)

    // The handle of a path, else the path is stored under a free id. Paths
    // are kept in their translated (local) form, so an object reached as a
    // virtual path (MOUNT) and as a local path (LOOKUP, "..") has one id.
    // None when the path cannot be placed where it is found again, or when
    // no id is free (an id and generation is never handed out twice).
    std::optional<FileHandle> GetFileId(std::string_view path);
    // The same for a path a folder listing reports: a path stored by it
    // counts as listed only until a handle of it is resolved or it is asked
    // for with GetFileId; of those the table keeps at most the limit given
    // at construction, so a crawl of large folders does not grow it without
    // bound. A forgotten one's handle is stale; a client looks the name up again.
    std::optional<FileHandle> GetListedFileId(std::string_view path);

    // The stored path of a handle (handle bytes and their length as received);
    // false for a short handle, one of another load (bytes 4 to 11 differ),
    // of another generation of its id, or with anything but zeros after byte
    // 15, an id not handed out, or a removed path. A listed-only path
    // resolved here counts as used from now on.
    bool GetStoredPathOfHandle(const uint8_t* handle, size_t length, std::string* path) const;
    // The same, passed through the translator; when translation fails the stored path is given.
    bool GetPathOfHandle(const uint8_t* handle, size_t length, std::string* path) const;

    // Forgets a stored path and everything below it; false when it is not stored.
    bool RemovePath(std::string_view path);
    // Moves a stored path and everything below it, keeping their ids; a path
    // stored under the new name is replaced: it and everything below it are
    // forgotten. Nothing happens when the old path or the new parent is not
    // stored, or when the new name is the old path's own ancestor.
    void MovePath(std::string_view oldPath, std::string_view newPath);
    // Whether the item of `id` is the stored `path` or lies below it; false
    // for an id not handed out, a forgotten one, or a path not stored.
    bool IsSameOrBelowPath(uint32_t id, std::string_view path) const;

    // The id the next new path receives (meaningless once IdsExhausted()).
    uint32_t NextFileId() const;
    bool IdsExhausted() const;
    // Blocks of kFileIdBlockSlots id slots held now.
    size_t BlockCount() const;
    FileHandleTableUsage Usage() const;

private:
    struct PathNode;
    struct FileIdBlock;
    static constexpr uint32_t kNoId = UINT32_MAX;

    std::optional<FileHandle> Store(std::string_view given, bool listed);
    std::optional<FileHandle> StoreLocked(std::string_view path, bool listed);
    // Each below runs with lock_ held, shared where they are const.
    uint32_t FindNode(std::string_view path) const;
    uint32_t FindParentNode(std::string_view path) const;
    uint32_t DescendPath(std::string_view rest, uint32_t node) const;
    uint32_t InsertPath(std::string_view path);
    bool IsSameOrBelow(uint32_t candidate, uint32_t ancestor) const;
    std::string PathOfNode(uint32_t id) const;
    std::string StoredForm(std::string_view path) const;
    FileHandle HandleOf(uint32_t id) const;
    uint32_t IdOfHandle(const uint8_t* handle, size_t length) const;
    void KeepListedOnly(uint32_t id);
    void MarkUsed(const PathNode& node) const;

    // The tree: links of a node into its parent's children or the top level.
    void Link(uint32_t id, uint32_t parent);
    void Unlink(uint32_t id);
    void Forget(uint32_t id);

    // Ids: slots in blocks, free ones on a list in the order they were freed.
    PathNode& NodeOf(uint32_t id);
    const PathNode& NodeOf(uint32_t id) const;
    bool IsLive(uint32_t id) const;
    uint32_t TakeFreeId();
    void FreeId(uint32_t id);
    bool AddBlock();
    void DropBlock(size_t block);
    void PushFree(uint32_t id);
    void UnlinkFree(uint32_t id);

    // The children by (parent, name): open addressing over ids.
    size_t Hash(uint32_t parent, std::string_view name) const;
    uint32_t ChildNamed(uint32_t parent, std::string_view name) const;
    void IndexChild(uint32_t id);
    void UnindexChild(uint32_t id);
    void ResizeIndex(size_t slots);

    mutable platform::FairSharedMutex lock_;
    const IStoredPathTranslator* translator_ = nullptr;  // set at load, before calls
    uint8_t loadValue_[kLoadValueBytes] = {};
    uint64_t idCapacity_;
    size_t listedOnlyLimit_;
    std::vector<std::unique_ptr<FileIdBlock>> blocks_;  // null for a block given back
    // The generation a given-back block's slots start with when it is made again.
    std::vector<uint32_t> blockGenerations_;
    size_t liveBlocks_ = 0;
    uint32_t freeHead_ = kNoId;
    uint32_t freeTail_ = kNoId;
    size_t liveNodes_ = 0;
    size_t nameHeapBytes_ = 0;
    std::vector<uint32_t> index_;  // kNoId where empty
    size_t indexed_ = 0;
    std::vector<uint32_t> topLevel_;
    // The top-level node tried first (the first one stored, normally the
    // root); changed only by stores and removals, never by a lookup, so
    // lookups under the shared lock write nothing. kNoId only while there is
    // no top-level node.
    uint32_t cached_ = kNoId;
    // Listed-only paths in the order they were stored (id and generation; an
    // entry whose node was used or forgotten since is passed over).
    std::vector<uint64_t> listedOnly_;
    size_t listedOnlyStart_ = 0;
    // Listed-only nodes live now; when none is left the list above is let go.
    mutable size_t listedLive_ = 0;
};

}  // namespace vantry::nfs
