// The file handle table: the names (paths) where each object was met, filed
// by the object's identity, so that a handle, which carries the identity,
// leads back to every name of its object. Paths are kept in a tree of
// components so that renames and removals keep the names in step. What a
// removal forgets is freed and its slot handed out again under a new
// generation, so the table holds what is stored now, not everything ever
// stored. A name found here is only a place to look: the caller opens it
// and checks that the object there is the handle's (Matches).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nfs/file_handle.h"
#include "nfs/placement_records.h"
#include "nfs/slot_index.h"
#include "platform/file_services.h"
#include "platform/threads.h"

namespace vantry::nfs {

constexpr size_t kFileIdBlockSlots = 1024;
constexpr uint64_t kFileIdCount = uint64_t(1) << 32;

// One stored name of a handle's object: its local path and the slot that
// holds it (tables keyed by name, as the open streams are, use the slot id).
struct StoredName {
    std::string path;
    uint32_t id = 0;
    uint32_t generation = 0;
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
    // A change to record, with the slot it is of (a put that fails is tried again at the next store).
    struct PendingPlace;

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
    // Handles are made and checked under this secret from now on (the
    // installation's, so they outlive the process). Set at Init, before any call.
    void SetSecret(const security::HandleSecret& secret) { seal_ = HandleSeal(secret); }
    // Where every name the table stores, moves or is told was removed is
    // recorded, beyond the process; null: nowhere. Set at Init, before any call.
    void SetRecords(IPlacementRecords* records) { records_ = records; }

    // The root local folder is made anew for each load of the library: it is
    // served under an identity of the export it is the root of (made of
    // exportName: the alias and root share path the host gives), not of the
    // folder on disk, so its handle and fileid stay the same across restarts
    // of the host. Set at Start; kept through Stop, as the calls of
    // connections from before a Stop go on. An empty path: none.
    void SetExportRoot(std::string_view localPath, std::string_view exportName);
    // The identity an item is served under: the export's for the root local
    // folder (met at its path, or by the identity last met there), else its own.
    platform::ItemIdentity ServedIdentity(std::string_view localPath, const platform::ItemIdentity& onDisk) const;
    platform::ItemIdentity ServedIdentity(const platform::ItemIdentity& onDisk) const;
    // The root local folder's path when key is the identity key it is served under.
    bool ExportRootOfKey(uint64_t key, std::string* path) const;

    // While one lives on a thread, what that thread's stores record is kept
    // and written in one go when it ends: a listing's page is one write.
    class RecordingBatch {
    public:
        explicit RecordingBatch(FileHandleTable& table);
        ~RecordingBatch();
        RecordingBatch(const RecordingBatch&) = delete;
        RecordingBatch& operator=(const RecordingBatch&) = delete;

    private:
        friend class FileHandleTable;
        FileHandleTable& table_;
        std::vector<PendingPlace> pending_;
    };

    // The handle of the object at path, whose identity the caller read from
    // what it opened there; the path is stored as a name of that identity
    // (a path stored for another object before is filed under this one now:
    // the object there was replaced). Paths are kept in their translated
    // (local) form, so an object reached as a virtual path (MOUNT) and as a
    // local path (LOOKUP, "..") is one name. None for an unknown identity,
    // when the path cannot be placed where it is found again, or when no
    // slot is free.
    // *nameId, when given, receives the slot the name is stored in.
    std::optional<FileHandle> GetFileId(std::string_view path, const platform::ItemIdentity& identity,
                                        uint32_t* nameId = nullptr);
    // The same for a path a folder listing reports: a path stored by it
    // counts as listed only until a name of it is confirmed (ConfirmName) or
    // it is asked for with GetFileId; of those the table keeps at most the
    // limit given at construction, so a crawl of large folders does not grow
    // it without bound. A forgotten one's handle finds no name (stale) until
    // the client looks the name up again.
    std::optional<FileHandle> GetListedFileId(std::string_view path, const platform::ItemIdentity& identity,
                                              uint32_t* nameId = nullptr);

    // The stored names, passed through the translator, of the identity a
    // handle carries (handle bytes and their length as received); false for
    // a handle that is not one of ours in form (ReadHandleFields). Names
    // filed under the same key that belong to another object come too: the
    // caller checks what it opens with Matches.
    bool NamesOfHandle(const uint8_t* handle, size_t length, std::vector<StoredName>* names) const;
    // The same for an identity key (IdentityKeyOf).
    void NamesOfKey(uint64_t key, std::vector<StoredName>* names) const;
    // Where the names of an identity key were recorded, the most recently
    // used first: a name the table no longer holds (before a restart, or let
    // go of) may be found there. None without records.
    std::vector<RecordedPlace> RecordedPlacesOf(uint64_t key) const;
    // Whether the handle was made by this table for exactly this identity.
    bool Matches(const HandleFields& fields, const platform::ItemIdentity& identity) const {
        return seal_.Matches(fields, identity);
    }
    // A name of a handle checked against its object: a listed-only one counts as used from now on.
    void ConfirmName(const StoredName& name) const;
    // The local form a path is stored in (the translator's, when it knows the path).
    std::string LocalFormOf(std::string_view path) const { return StoredForm(path); }

    // Forgets a stored path and everything below it; false when it is not stored.
    bool RemovePath(std::string_view path);
    // Moves a stored path and everything below it, keeping their ids; a path
    // stored under the new name is replaced: it and everything below it are
    // forgotten. Nothing happens when the old path or the new parent is not
    // stored, or when the new name is the old path's own ancestor.
    void MovePath(std::string_view oldPath, std::string_view newPath);
    // Held (shared) by a rename from before it changes the disk until the
    // table has followed it (MovePath): between the two a name in the table
    // no longer leads to its object.
    std::shared_lock<platform::FairSharedMutex> HoldForMove() const { return std::shared_lock(moves_); }
    // Returns once every rename under way when it was called has been
    // followed: a name that did not lead to its object may lead there now.
    void WaitForMoves() const { const std::unique_lock hold(moves_); }
    // Keeps every rename out while held: what a name leads to now stays so.
    std::unique_lock<platform::FairSharedMutex> HoldAgainstMoves() const { return std::unique_lock(moves_); }
    // How many renames the table has followed: a name that failed before
    // and after the same count failed for no rename.
    uint64_t MovesFollowed() const { return movesFollowed_.load(std::memory_order_acquire); }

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
    struct NameParts;
    struct NameChunk;
    static constexpr uint32_t kNoId = UINT32_MAX;

    std::optional<FileHandle> Store(std::string_view given, const platform::ItemIdentity& identity, bool listed,
                                    uint32_t* nameId);
    // The slot of the stored name; kNoId when it cannot be stored. What is to
    // be recorded of it goes to pending.
    uint32_t StoreLocked(std::string_view path, uint64_t key, bool listed, std::vector<PendingPlace>* pending);

    // Recording. The place a stored name is recorded at: in its folder, or
    // its whole path. Each below but Record runs with lock_ held.
    RecordedPlace PlaceOf(uint32_t id) const;
    void RecordPut(uint32_t id, std::vector<PendingPlace>* pending);
    void RecordRemove(uint32_t id, std::vector<PendingPlace>* pending) const;
    // Writes what a change of the table recorded, in the order of the
    // table's changes (hold is the table's lock, let go of once the order is
    // taken), or adds it to the thread's batch.
    void Record(std::unique_lock<platform::FairSharedMutex> hold, std::vector<PendingPlace>& pending);
    // The write itself; false when nothing was kept. recordOrder_ held.
    bool WriteRecords(const std::vector<PendingPlace>& pending);
    // Puts that were not kept are tried again when their names are next stored.
    void RecordsLost(const std::vector<PendingPlace>& pending);
    // Each below runs with lock_ held, shared where they are const.
    uint32_t FindNode(std::string_view path) const;
    uint32_t FindParentNode(std::string_view path) const;
    uint32_t DescendPath(std::string_view rest, uint32_t node) const;
    uint32_t InsertPath(std::string_view path);
    bool IsSameOrBelow(uint32_t candidate, uint32_t ancestor) const;
    std::string PathOfNode(uint32_t id) const;
    NameParts NameOf(const PathNode& node) const;
    std::string StoredForm(std::string_view path) const;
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

    // A long name's bytes past what its node holds, in chunks of pieces of
    // exact length; empty chunks are given back, and the pieces are packed
    // anew once most of what the chunks hold is freed.
    uint32_t PieceFor(std::string_view name);
    void SetName(PathNode& node, std::string_view name, uint32_t piece);
    void ReleaseName(PathNode& node);
    uint32_t PlaceNameRest(std::string_view rest);
    void FreeNameRest(uint32_t ref, size_t length);
    void PackNames();

    // The children by (parent, name), and the names by identity key (one
    // entry per name): two indexes of slots.
    size_t Hash(uint32_t parent, const NameParts& name) const;
    uint32_t ChildNamed(uint32_t parent, std::string_view name) const;
    void IndexChild(uint32_t id);
    void UnindexChild(uint32_t id);
    void IndexIdentity(uint32_t id);
    void UnindexIdentity(uint32_t id);
    // What slot id is filed under in each index.
    size_t ChildHashOf(uint32_t id) const;
    size_t IdentityHashOfSlot(uint32_t id) const;

    mutable platform::FairSharedMutex lock_;
    mutable platform::FairSharedMutex moves_;  // taken inside the folder locks, holds no other lock
    std::atomic<uint64_t> movesFollowed_{0};
    const IStoredPathTranslator* translator_ = nullptr;  // set at load, before calls
    HandleSeal seal_;
    IPlacementRecords* records_ = nullptr;  // set at Init, before calls
    // Taken inside lock_ and held over the write once lock_ is let go: the
    // records see the table's changes in order. Nothing takes lock_ inside it.
    platform::Mutex recordOrder_;
    static thread_local RecordingBatch* batch_;
    // The root local folder: its path, the identity it is served under, and
    // the one last met on disk at its path.
    struct ExportRoot {
        std::string path;
        platform::ItemIdentity served;
        platform::ItemIdentity onDisk;
    };
    mutable platform::FairSharedMutex rootLock_;  // holds no other lock
    mutable ExportRoot exportRoot_;
    uint64_t idCapacity_;
    size_t listedOnlyLimit_;
    std::vector<std::unique_ptr<FileIdBlock>> blocks_;  // null for a block given back
    // The generation a given-back block's slots start with when it is made again.
    std::vector<uint32_t> blockGenerations_;
    size_t liveBlocks_ = 0;
    uint32_t freeHead_ = kNoId;
    uint32_t freeTail_ = kNoId;
    size_t liveNodes_ = 0;
    std::vector<NameChunk> nameChunks_;  // a chunk without bytes is a free index
    uint32_t nameTail_ = kNoId;          // the chunk new pieces go to
    size_t nameHeldBytes_ = 0;           // what the chunks hold
    size_t nameLiveBytes_ = 0;           // what live pieces take of it
    SlotIndex children_;
    SlotIndex byIdentity_;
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
