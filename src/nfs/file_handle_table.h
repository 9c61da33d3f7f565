// The file handle table: every distinct path seen gets a file id once, and the
// id is its NFS file handle. Paths are kept in a tree of components so that a
// handle leads back to its path, and renames and removals keep the tree in step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::nfs {

constexpr size_t kFileHandleSize = 64;
// Bytes of a handle that carry the id.
constexpr size_t kFileIdBytes = 4;
// Bytes 4 to 11 carry a random value drawn once per table (once per load of
// the library): a handle from an earlier load, or one made up by counting
// ids, does not resolve. A handle shorter than these 12 bytes never resolves.
constexpr size_t kLoadValueOffset = kFileIdBytes;
constexpr size_t kLoadValueBytes = 8;
constexpr size_t kIssuedHandleBytes = kLoadValueOffset + kLoadValueBytes;
constexpr size_t kFileIdBlockSlots = 1024;
constexpr uint64_t kFileIdCount = uint64_t(1) << 32;

// The 64-byte handle of one id: the id as unsigned 32-bit little-endian in
// bytes 0 to 3, the table's load value in bytes 4 to 11, zeros after it;
// exactly what goes on the wire.
struct FileHandle {
    uint8_t bytes[kFileHandleSize] = {};
    uint32_t Id() const;
};

// Turns a stored path into a local path (the share registry implements it).
class IStoredPathTranslator {
public:
    virtual bool TranslateToLocalPath(const std::string& stored, std::string* local) const = 0;

protected:
    ~IStoredPathTranslator() = default;
};

// No lock of its own: every caller runs under the process-wide dispatch lock.
// Ids and records are never reused or freed before the table is destroyed.
class FileHandleTable {
public:
    FileHandleTable();
    // A table that hands out at most idCapacity ids (capped at kFileIdCount).
    explicit FileHandleTable(uint64_t idCapacity);
    ~FileHandleTable();
    FileHandleTable(const FileHandleTable&) = delete;
    FileHandleTable& operator=(const FileHandleTable&) = delete;

    void SetTranslator(const IStoredPathTranslator* translator);  // may be null (no translation)

    // The record of a path, else the path is stored under the next id. Paths
    // are kept in their translated (local) form, so an object reached as a
    // virtual path (MOUNT) and as a local path (LOOKUP, "..") has one id.
    // None when the path cannot be placed where it is found again, or when
    // every id is used (an id is never handed out twice).
    const FileHandle* GetFileId(std::string_view path);

    // The stored path of a handle (handle bytes and their length as received);
    // false for a short handle, one of another load (bytes 4 to 11 differ) or
    // with anything but zeros after byte 11, an id not handed out, or a
    // removed path.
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
    size_t BlockCount() const;

private:
    struct PathNode;
    struct FileIdBlock;
    using NodeList = std::list<std::unique_ptr<PathNode>>;

    PathNode* FindNode(std::string_view path);
    PathNode* FindParentNode(std::string_view path) const;
    PathNode* InsertPath(std::string_view path, uint32_t id);
    void EraseNode(PathNode* node);
    void ClearSlotsBelow(PathNode* node);
    NodeList& ListHolding(PathNode* node);
    std::string StoredForm(std::string_view path) const;
    static std::string PathOfNode(const PathNode* node);
    void Forget(PathNode* node);
    FileHandle& RecordOf(uint32_t id);
    PathNode*& SlotOf(uint32_t id);
    PathNode* SlotOf(uint32_t id) const;

    const IStoredPathTranslator* translator_ = nullptr;
    uint8_t loadValue_[kLoadValueBytes] = {};
    uint64_t idCapacity_;
    uint64_t nextId_ = 0;
    std::vector<std::unique_ptr<FileIdBlock>> blocks_;
    NodeList topLevel_;
    // The top-level node last matched; null only while there is no top-level node.
    PathNode* cached_ = nullptr;
};

}  // namespace vantry::nfs
