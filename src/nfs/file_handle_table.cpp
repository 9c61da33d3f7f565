#include "nfs/file_handle_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>

#include "nfs/path_text.h"

namespace vantry::nfs {

namespace {

// Names up to this long sit in the node itself; most file names do. A
// longer one keeps its first bytes there beside the reference of a piece
// that holds the rest.
constexpr size_t kInlineNameBytes = 16;
constexpr size_t kLongNameHeadBytes = kInlineNameBytes - sizeof(uint32_t);
constexpr uint32_t kLiveFlag = 0x80000000u;
// A slot whose generations are all used up: it is never handed out again.
constexpr uint32_t kRetiredFlag = 0x40000000u;
constexpr uint32_t kListedFlag = 0x20000000u;
// The name is recorded where names outlive the process.
constexpr uint32_t kRecordedFlag = 0x10000000u;
constexpr uint32_t kLengthMask = 0x0FFFFFFFu;

// The rests of long names lie in chunks; a piece's reference is its chunk's
// index (high 18 bits) and its offset there (low 14 bits), 4 GiB in all. A
// rest longer than a chunk has a chunk of its own, at offset 0. Chunks are
// small so that the unused end of the newest costs little per name.
constexpr unsigned kPieceOffsetBits = 14;
constexpr uint32_t kPieceOffsetMask = (uint32_t(1) << kPieceOffsetBits) - 1;
constexpr size_t kNameChunkBytes = size_t(1) << kPieceOffsetBits;
constexpr size_t kFirstNameChunkBytes = 256;
// One index fewer than the reference can hold, so that no reference is kNoPiece.
constexpr size_t kNameChunkLimit = (size_t(1) << (32 - kPieceOffsetBits)) - 1;
constexpr uint32_t kNoPiece = UINT32_MAX;

// True when path is name followed by the separator (and possibly more).
template <typename Name>
bool IsLeadingPart(const Name& name, std::string_view path) {
    return path.size() > name.size() && name == path.substr(0, name.size()) && path[name.size()] == kPathSeparator;
}

template <typename Name>
std::string_view RestAfter(const Name& name, std::string_view path) {
    return path.substr(name.size() + 1);
}

// The bytes of a piece of the given length in chunks.
template <typename Chunks>
std::string_view PieceIn(const Chunks& chunks, uint32_t piece, size_t length) {
    return std::string_view(chunks[piece >> kPieceOffsetBits].bytes.get() + (piece & kPieceOffsetMask), length);
}

}  // namespace

// A stored name as its node and its piece hold it: the head, and the rest
// (empty for a name that fits in the node). Names are split, hashed and
// compared the same way whether stored or given.
struct FileHandleTable::NameParts {
    std::string_view head;
    std::string_view rest;

    static NameParts Of(std::string_view name) {
        if (name.size() <= kInlineNameBytes) return {name, {}};
        return {name.substr(0, kLongNameHeadBytes), name.substr(kLongNameHeadBytes)};
    }
    size_t size() const { return head.size() + rest.size(); }
    bool operator==(std::string_view text) const {
        return text.size() == size() && text.substr(0, head.size()) == head && text.substr(head.size()) == rest;
    }
    size_t Hash() const {
        const size_t first = std::hash<std::string_view>{}(head);
        return rest.empty() ? first : first * 31 + std::hash<std::string_view>{}(rest);
    }
};

// One id slot: the node of a stored path while live, a link of the free list
// while free. 48 bytes; a name longer than kInlineNameBytes adds the bytes
// past its head to a chunk of names, at their exact length.
struct FileHandleTable::PathNode {
    uint64_t key = 0;             // the identity key of the object last met at this name
    uint32_t parent = kNoId;      // kNoId for a top-level node
    uint32_t firstChild = kNoId;  // children in no particular order
    uint32_t next = kNoId;        // the next sibling; for a free slot the next free one
    uint32_t previous = kNoId;    // the previous sibling; for a free slot the previous free one
    uint32_t generation = 0;      // of the id as handed out now (or next, when free)
    // The flags and the name's length; the listed flag changes when a handle
    // resolves, which does not change what is stored.
    mutable uint32_t state = 0;
    // One component; for a top-level node the whole path it was stored with.
    // A long name: its head, then the reference of its rest's piece.
    char nameBytes[kInlineNameBytes] = {};

    bool Live() const { return (state & kLiveFlag) != 0; }
    size_t NameLength() const { return state & kLengthMask; }
    bool LongName() const { return NameLength() > kInlineNameBytes; }
    size_t RestLength() const { return NameLength() - kLongNameHeadBytes; }
    uint32_t RestPiece() const {
        uint32_t piece = 0;
        std::memcpy(&piece, nameBytes + kLongNameHeadBytes, sizeof piece);
        return piece;
    }
    void SetRestPiece(uint32_t piece) { std::memcpy(nameBytes + kLongNameHeadBytes, &piece, sizeof piece); }
};

struct FileHandleTable::NameChunk {
    std::unique_ptr<char[]> bytes;  // null: the index is free
    size_t capacity = 0;
    size_t used = 0;  // pieces are placed from the start, freed pieces are not reused
    size_t live = 0;  // bytes of live pieces
};

struct FileHandleTable::FileIdBlock {
    std::array<PathNode, kFileIdBlockSlots> nodes;
    uint32_t slots = 0;    // slots below the id capacity
    uint32_t live = 0;
    uint32_t retired = 0;
};

struct FileHandleTable::PendingPlace {
    PlaceChange change;
    uint32_t id = 0;
    uint32_t generation = 0;
};

thread_local FileHandleTable::RecordingBatch* FileHandleTable::batch_ = nullptr;

FileHandleTable::FileHandleTable() : FileHandleTable(kFileIdCount) {}

FileHandleTable::FileHandleTable(uint64_t idCapacity, size_t listedOnlyLimit)
    : idCapacity_(std::min(idCapacity, kFileIdCount - 1)), listedOnlyLimit_(std::max<size_t>(listedOnlyLimit, 1)) {
    static_assert(sizeof(PathNode) == 48);
    (void)AddBlock();
}

FileHandleTable::~FileHandleTable() = default;

void FileHandleTable::SetTranslator(const IStoredPathTranslator* translator) { translator_ = translator; }

// --- ids ---------------------------------------------------------------------

FileHandleTable::PathNode& FileHandleTable::NodeOf(uint32_t id) {
    return blocks_[id / kFileIdBlockSlots]->nodes[id % kFileIdBlockSlots];
}

const FileHandleTable::PathNode& FileHandleTable::NodeOf(uint32_t id) const {
    return blocks_[id / kFileIdBlockSlots]->nodes[id % kFileIdBlockSlots];
}

bool FileHandleTable::IsLive(uint32_t id) const {
    const size_t block = id / kFileIdBlockSlots;
    return block < blocks_.size() && blocks_[block] != nullptr && NodeOf(id).Live();
}

namespace {
// The first block a new block goes to: a given-back one, else the next one.
template <typename Blocks>
size_t NextBlockIndex(const Blocks& blocks) {
    const auto gap = std::find(blocks.begin(), blocks.end(), nullptr);
    return static_cast<size_t>(gap - blocks.begin());
}
}  // namespace

uint32_t FileHandleTable::NextFileId() const {
    const std::shared_lock hold(lock_);
    if (freeHead_ != kNoId) return freeHead_;
    return static_cast<uint32_t>(NextBlockIndex(blocks_) * kFileIdBlockSlots);
}

bool FileHandleTable::IdsExhausted() const {
    const std::shared_lock hold(lock_);
    return freeHead_ == kNoId && uint64_t(NextBlockIndex(blocks_)) * kFileIdBlockSlots >= idCapacity_;
}

size_t FileHandleTable::BlockCount() const {
    const std::shared_lock hold(lock_);
    return liveBlocks_;
}

bool FileHandleTable::AddBlock() {
    const size_t index = NextBlockIndex(blocks_);
    const uint64_t first = uint64_t(index) * kFileIdBlockSlots;
    if (first >= idCapacity_) return false;
    if (index == blocks_.size()) {
        blocks_.emplace_back();
        blockGenerations_.push_back(0);
    }
    blocks_[index] = std::make_unique<FileIdBlock>();
    FileIdBlock& block = *blocks_[index];
    block.slots = static_cast<uint32_t>(std::min<uint64_t>(kFileIdBlockSlots, idCapacity_ - first));
    ++liveBlocks_;
    for (uint32_t slot = 0; slot < block.slots; ++slot) {
        block.nodes[slot].generation = blockGenerations_[index];
        PushFree(static_cast<uint32_t>(first + slot));
    }
    return true;
}

// Gives an empty block's memory back; its slots leave the free list, and the
// generation they start with when the block is made again is above every one
// they had, so no handle they ever carried resolves again.
void FileHandleTable::DropBlock(size_t index) {
    FileIdBlock& block = *blocks_[index];
    uint32_t highest = 0;
    for (uint32_t slot = 0; slot < block.slots; ++slot) highest = std::max(highest, block.nodes[slot].generation);
    if (highest == UINT32_MAX) return;  // kept: no generation above it
    const auto first = static_cast<uint32_t>(index * kFileIdBlockSlots);
    for (uint32_t slot = 0; slot < block.slots; ++slot) UnlinkFree(first + slot);
    blockGenerations_[index] = highest + 1;
    blocks_[index].reset();
    --liveBlocks_;
}

void FileHandleTable::PushFree(uint32_t id) {
    PathNode& node = NodeOf(id);
    node.next = kNoId;
    node.previous = freeTail_;
    if (freeTail_ != kNoId) NodeOf(freeTail_).next = id;
    else freeHead_ = id;
    freeTail_ = id;
}

void FileHandleTable::UnlinkFree(uint32_t id) {
    PathNode& node = NodeOf(id);
    if (node.previous != kNoId) NodeOf(node.previous).next = node.next;
    else freeHead_ = node.next;
    if (node.next != kNoId) NodeOf(node.next).previous = node.previous;
    else freeTail_ = node.previous;
    node.next = node.previous = kNoId;
}

uint32_t FileHandleTable::TakeFreeId() {
    if (freeHead_ == kNoId && !AddBlock()) return kNoId;
    const uint32_t id = freeHead_;
    UnlinkFree(id);
    PathNode& node = NodeOf(id);
    node.state = kLiveFlag;
    ++blocks_[id / kFileIdBlockSlots]->live;
    ++liveNodes_;
    return id;
}

// Freed ids go to the end of the free list: an id waits as long as possible
// before it is handed out again, under the next generation.
void FileHandleTable::FreeId(uint32_t id) {
    PathNode& node = NodeOf(id);
    UnindexIdentity(id);
    node.key = 0;
    MarkUsed(node);
    if (listedLive_ == 0 && !listedOnly_.empty()) {
        std::vector<uint64_t>().swap(listedOnly_);
        listedOnlyStart_ = 0;
    }
    ReleaseName(node);
    node.state = 0;
    node.parent = node.firstChild = node.next = node.previous = kNoId;
    --liveNodes_;
    const size_t index = id / kFileIdBlockSlots;
    FileIdBlock& block = *blocks_[index];
    --block.live;
    if (node.generation == UINT32_MAX) {
        node.state = kRetiredFlag;
        ++block.retired;
    } else {
        ++node.generation;
        PushFree(id);
    }
    // A block is given back once empty, unless the free slots elsewhere are
    // few: then creating and removing one name at a time would make and
    // drop it on every call.
    if (block.live == 0 && block.retired == 0 && liveBlocks_ > 1) {
        size_t freeElsewhere = 0;
        for (uint32_t free = freeHead_; free != kNoId && freeElsewhere < kFileIdBlockSlots / 4;
             free = NodeOf(free).next) {
            if (free / kFileIdBlockSlots != index) ++freeElsewhere;
        }
        if (freeElsewhere >= kFileIdBlockSlots / 4) DropBlock(index);
    }
}

// --- names -----------------------------------------------------------------------

FileHandleTable::NameParts FileHandleTable::NameOf(const PathNode& node) const {
    if (!node.LongName()) return {std::string_view(node.nameBytes, node.NameLength()), {}};
    return {std::string_view(node.nameBytes, kLongNameHeadBytes),
            PieceIn(nameChunks_, node.RestPiece(), node.RestLength())};
}

// Placed before the node takes it, so that a rename cannot fail halfway.
uint32_t FileHandleTable::PlaceNameRest(std::string_view rest) {
    const bool ownChunk = rest.size() > kNameChunkBytes;
    uint32_t target = nameTail_;
    if (ownChunk || target == kNoId || nameChunks_[target].capacity - nameChunks_[target].used < rest.size()) {
        // Chunks grow with what the names hold, so a small table holds little.
        const size_t capacity =
            ownChunk ? rest.size()
                     : std::max(rest.size(), std::clamp(std::bit_ceil(nameHeldBytes_ + 1), kFirstNameChunkBytes,
                                                        kNameChunkBytes));
        const auto gap = std::find_if(nameChunks_.begin(), nameChunks_.end(),
                                      [](const NameChunk& chunk) { return chunk.bytes == nullptr; });
        target = static_cast<uint32_t>(gap - nameChunks_.begin());
        if (gap == nameChunks_.end()) {
            if (nameChunks_.size() >= kNameChunkLimit) return kNoPiece;
            nameChunks_.emplace_back();
        }
        NameChunk& chunk = nameChunks_[target];
        chunk.bytes = std::make_unique_for_overwrite<char[]>(capacity);
        chunk.capacity = capacity;
        nameHeldBytes_ += capacity;
        if (!ownChunk) nameTail_ = target;
    }
    NameChunk& chunk = nameChunks_[target];
    const auto piece = static_cast<uint32_t>((size_t(target) << kPieceOffsetBits) | chunk.used);
    std::copy(rest.begin(), rest.end(), chunk.bytes.get() + chunk.used);
    chunk.used += rest.size();
    chunk.live += rest.size();
    nameLiveBytes_ += rest.size();
    return piece;
}

// An empty chunk goes at once; once more than half of what the chunks hold
// (and at least a chunk's worth) is freed pieces or unused ends, the live
// pieces are packed into new chunks.
void FileHandleTable::FreeNameRest(uint32_t piece, size_t length) {
    const uint32_t index = piece >> kPieceOffsetBits;
    NameChunk& chunk = nameChunks_[index];
    chunk.live -= length;
    nameLiveBytes_ -= length;
    if (chunk.live == 0) {
        nameHeldBytes_ -= chunk.capacity;
        chunk = NameChunk{};
        if (nameTail_ == index) nameTail_ = kNoId;
        while (!nameChunks_.empty() && nameChunks_.back().bytes == nullptr) nameChunks_.pop_back();
        if (nameChunks_.empty()) std::vector<NameChunk>().swap(nameChunks_);
    }
    const size_t unused = nameHeldBytes_ - nameLiveBytes_;
    if (unused >= kNameChunkBytes && unused > nameLiveBytes_) PackNames();
}

// Every live long name's rest moves to a new piece; the old chunks go.
void FileHandleTable::PackNames() {
    std::vector<NameChunk> old;
    old.swap(nameChunks_);
    nameTail_ = kNoId;
    nameHeldBytes_ = nameLiveBytes_ = 0;
    for (const std::unique_ptr<FileIdBlock>& block : blocks_) {
        if (block == nullptr) continue;
        for (uint32_t slot = 0; slot < block->slots; ++slot) {
            PathNode& node = block->nodes[slot];
            if (!node.Live() || !node.LongName()) continue;
            // Fewer bytes than the old chunks held, in no more chunks: it always finds room.
            node.SetRestPiece(PlaceNameRest(PieceIn(old, node.RestPiece(), node.RestLength())));
        }
    }
}

// piece: from PlaceNameRest for the name's rest (ignored for a short name).
void FileHandleTable::SetName(PathNode& node, std::string_view name, uint32_t piece) {
    const bool hadRest = node.LongName();
    const uint32_t oldPiece = hadRest ? node.RestPiece() : 0;
    const size_t oldRest = hadRest ? node.RestLength() : 0;
    const NameParts parts = NameParts::Of(name);
    std::copy(parts.head.begin(), parts.head.end(), node.nameBytes);
    node.state = (node.state & ~kLengthMask) | static_cast<uint32_t>(name.size());
    if (node.LongName()) node.SetRestPiece(piece);
    // Freed last: packing moves the pieces of every long name, this one's new piece too.
    if (hadRest) FreeNameRest(oldPiece, oldRest);
}

void FileHandleTable::ReleaseName(PathNode& node) {
    const bool hadRest = node.LongName();
    const uint32_t piece = hadRest ? node.RestPiece() : 0;
    const size_t rest = hadRest ? node.RestLength() : 0;
    node.state &= ~kLengthMask;
    if (hadRest) FreeNameRest(piece, rest);
}

// The piece a name needs beyond its node: 0 for a short name, kNoPiece when none can be had.
uint32_t FileHandleTable::PieceFor(std::string_view name) {
    const NameParts parts = NameParts::Of(name);
    return parts.rest.empty() ? 0 : PlaceNameRest(parts.rest);
}

// --- the indexes of slots ------------------------------------------------------

size_t FileHandleTable::Hash(uint32_t parent, const NameParts& name) const {
    const uint64_t mixed = uint64_t(name.Hash()) ^ (uint64_t(parent) * 0x9E3779B97F4A7C15ull);
    return static_cast<size_t>(mixed ^ (mixed >> 29));
}

namespace {
// Keys of files made one after another are neighbours (IdentityKeyOf does not
// mix): spread, or they form one long run that every look-up of an
// identity's names walks to its end.
size_t IdentityHashOf(uint64_t key) { return size_t((key * 0x9E3779B97F4A7C15ull) >> 32); }
}  // namespace

uint32_t FileHandleTable::ChildNamed(uint32_t parent, std::string_view name) const {
    const uint32_t found = children_.Find(Hash(parent, NameParts::Of(name)), [&](uint32_t id) {
        const PathNode& node = NodeOf(id);
        return node.parent == parent && NameOf(node) == name;
    });
    return found == SlotIndex::kEmpty ? kNoId : found;
}

size_t FileHandleTable::ChildHashOf(uint32_t id) const { return Hash(NodeOf(id).parent, NameOf(NodeOf(id))); }

size_t FileHandleTable::IdentityHashOfSlot(uint32_t id) const { return IdentityHashOf(NodeOf(id).key); }

void FileHandleTable::IndexChild(uint32_t id) {
    children_.Insert(id, [this](uint32_t slot) { return ChildHashOf(slot); });
}

void FileHandleTable::UnindexChild(uint32_t id) {
    children_.Erase(id, [this](uint32_t slot) { return ChildHashOf(slot); });
}

void FileHandleTable::IndexIdentity(uint32_t id) {
    byIdentity_.Insert(id, [this](uint32_t slot) { return IdentityHashOfSlot(slot); });
}

void FileHandleTable::UnindexIdentity(uint32_t id) {
    byIdentity_.Erase(id, [this](uint32_t slot) { return IdentityHashOfSlot(slot); });
}

// --- the tree ------------------------------------------------------------------

void FileHandleTable::Link(uint32_t id, uint32_t parent) {
    PathNode& node = NodeOf(id);
    PathNode& holder = NodeOf(parent);
    node.parent = parent;
    node.previous = kNoId;
    node.next = holder.firstChild;
    if (holder.firstChild != kNoId) NodeOf(holder.firstChild).previous = id;
    holder.firstChild = id;
    IndexChild(id);
}

void FileHandleTable::Unlink(uint32_t id) {
    PathNode& node = NodeOf(id);
    if (node.parent == kNoId) {
        topLevel_.erase(std::find(topLevel_.begin(), topLevel_.end(), id));
        if (cached_ == id) cached_ = topLevel_.empty() ? kNoId : topLevel_.front();
        return;
    }
    UnindexChild(id);
    if (node.previous != kNoId) NodeOf(node.previous).next = node.next;
    else NodeOf(node.parent).firstChild = node.next;
    if (node.next != kNoId) NodeOf(node.next).previous = node.previous;
    node.parent = node.next = node.previous = kNoId;
}

void FileHandleTable::Forget(uint32_t id) {
    Unlink(id);
    std::vector<uint32_t> pending{id};
    while (!pending.empty()) {
        const uint32_t current = pending.back();
        pending.pop_back();
        for (uint32_t child = NodeOf(current).firstChild; child != kNoId; child = NodeOf(child).next) {
            UnindexChild(child);
            pending.push_back(child);
        }
        FreeId(current);
    }
}

uint32_t FileHandleTable::DescendPath(std::string_view rest, uint32_t node) const {
    for (;;) {
        const size_t separator = rest.find(kPathSeparator);
        const std::string_view first = rest.substr(0, separator);
        const std::string_view remainder =
            separator == std::string_view::npos ? std::string_view() : rest.substr(separator + 1);
        const uint32_t match = ChildNamed(node, first);
        if (match == kNoId || remainder.empty()) return match;
        node = match;
        rest = remainder;
    }
}

bool FileHandleTable::IsSameOrBelow(uint32_t candidate, uint32_t ancestor) const {
    for (uint32_t p = candidate; p != kNoId; p = NodeOf(p).parent) {
        if (p == ancestor) return true;
    }
    return false;
}

// The cached top-level node is tried first, then the others in list order:
// a path stored as a top-level node of its own (its parent was unknown at the
// time) must stay findable while another top-level node is a leading part of it.
uint32_t FileHandleTable::FindNode(std::string_view path) const {
    auto match = [this, path](uint32_t top) -> uint32_t {
        const NameParts name = NameOf(NodeOf(top));
        if (name == path) return top;
        return IsLeadingPart(name, path) ? DescendPath(RestAfter(name, path), top) : kNoId;
    };
    if (cached_ == kNoId) return kNoId;
    if (const uint32_t found = match(cached_); found != kNoId) return found;
    for (const uint32_t top : topLevel_) {
        if (top == cached_) continue;
        if (const uint32_t found = match(top); found != kNoId) return found;
    }
    return kNoId;
}

// The stored node a new path goes below, searched like FindNode.
uint32_t FileHandleTable::FindParentNode(std::string_view path) const {
    auto parentBelow = [this, path](uint32_t top) -> uint32_t {
        const NameParts name = NameOf(NodeOf(top));
        if (!IsLeadingPart(name, path)) return kNoId;
        const std::string parent = ParentPart(RestAfter(name, path));
        return parent.empty() ? top : DescendPath(std::string_view(parent), top);
    };
    if (cached_ == kNoId) return kNoId;
    if (const uint32_t found = parentBelow(cached_); found != kNoId) return found;
    for (const uint32_t top : topLevel_) {
        if (top == cached_) continue;
        if (const uint32_t found = parentBelow(top); found != kNoId) return found;
    }
    return kNoId;
}

// Places a new path on a free id; kNoId when no id is free.
uint32_t FileHandleTable::InsertPath(std::string_view path) {
    const uint32_t parent = FindParentNode(path);
    const std::string component = parent != kNoId ? LastComponent(path) : std::string();
    const std::string_view name = parent != kNoId ? std::string_view(component) : path;
    const uint32_t id = TakeFreeId();
    if (id == kNoId) return kNoId;
    const uint32_t piece = PieceFor(name);
    if (piece == kNoPiece) {
        FreeId(id);
        return kNoId;
    }
    SetName(NodeOf(id), name, piece);
    if (parent != kNoId) {
        Link(id, parent);
    } else if (topLevel_.empty()) {
        topLevel_.push_back(id);
        cached_ = id;
    } else {
        topLevel_.insert(std::find(topLevel_.begin(), topLevel_.end(), cached_), id);
    }
    return id;
}

std::string FileHandleTable::PathOfNode(uint32_t id) const {
    std::vector<NameParts> names;
    size_t length = 0;
    for (uint32_t p = id; p != kNoId; p = NodeOf(p).parent) {
        names.push_back(NameOf(NodeOf(p)));
        length += names.back().size() + 1;
    }
    std::string full;
    full.reserve(length);
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (name != names.rbegin()) full.push_back(kPathSeparator);
        full += name->head;
        full += name->rest;
    }
    return full;
}

// The one form a path is kept in: translated when the translator knows it.
std::string FileHandleTable::StoredForm(std::string_view path) const {
    std::string given(path);
    std::string local;
    if (translator_ != nullptr && translator_->TranslateToLocalPath(given, &local)) return local;
    return given;
}

// --- handles -------------------------------------------------------------------

std::optional<FileHandle> FileHandleTable::GetFileId(std::string_view path, const platform::ItemIdentity& identity,
                                                     uint32_t* nameId) {
    return Store(path, identity, false, nameId);
}

std::optional<FileHandle> FileHandleTable::GetListedFileId(std::string_view path,
                                                           const platform::ItemIdentity& identity, uint32_t* nameId) {
    return Store(path, identity, true, nameId);
}

std::optional<FileHandle> FileHandleTable::Store(std::string_view given, const platform::ItemIdentity& onDisk,
                                                 bool listed, uint32_t* nameId) {
    if (!onDisk.Known()) return std::nullopt;
    const std::string stored = StoredForm(given);
    const std::string_view path = stored;
    const platform::ItemIdentity identity = ServedIdentity(path, onDisk);
    if (path.size() > kLengthMask) return std::nullopt;
    const uint64_t key = IdentityKeyOf(identity.volume, identity.fileLow);
    uint32_t slot = kNoId;
    {
        // Most stores find the path there already, used, for the same object: a lookup suffices.
        const std::shared_lock hold(lock_);
        if (const uint32_t found = FindNode(path); found != kNoId) {
            const uint32_t state = NodeOf(found).state;
            if (NodeOf(found).key == key && (listed || (state & kListedFlag) == 0) &&
                (records_ == nullptr || (state & kRecordedFlag) != 0))
                slot = found;
        }
    }
    if (slot == kNoId) {
        std::unique_lock hold(lock_);
        std::vector<PendingPlace> pending;
        slot = StoreLocked(path, key, listed, &pending);
        if (slot == kNoId) return std::nullopt;
        Record(std::move(hold), pending);
    }
    if (nameId != nullptr) *nameId = slot;
    return seal_.Make(identity);
}

uint32_t FileHandleTable::StoreLocked(std::string_view path, uint64_t key, bool listed,
                                      std::vector<PendingPlace>* pending) {
    if (const uint32_t found = FindNode(path); found != kNoId) {
        PathNode& node = NodeOf(found);
        if (!listed) MarkUsed(node);
        if (node.key != key) {
            // Another object is at this name now: the name is filed under it.
            RecordRemove(found, pending);
            node.state &= ~kRecordedFlag;
            UnindexIdentity(found);
            node.key = key;
            IndexIdentity(found);
        }
        RecordPut(found, pending);
        return found;
    }
    const uint32_t inserted = InsertPath(path);
    if (inserted == kNoId) return kNoId;
    if (FindNode(path) != inserted) {
        // Never hand out a handle that lookups cannot reach again.
        Forget(inserted);
        return kNoId;
    }
    NodeOf(inserted).key = key;
    IndexIdentity(inserted);
    RecordPut(inserted, pending);
    if (listed) KeepListedOnly(inserted);
    return inserted;
}

// --- recording -------------------------------------------------------------------

RecordedPlace FileHandleTable::PlaceOf(uint32_t id) const {
    const PathNode& node = NodeOf(id);
    RecordedPlace place;
    place.inFolder = node.parent != kNoId;
    if (place.inFolder) place.folderKey = NodeOf(node.parent).key;
    const NameParts name = NameOf(node);
    place.name.reserve(name.size());
    place.name.append(name.head).append(name.rest);
    return place;
}

void FileHandleTable::RecordPut(uint32_t id, std::vector<PendingPlace>* pending) {
    PathNode& node = NodeOf(id);
    if (records_ == nullptr || (node.state & kRecordedFlag) != 0) return;
    node.state |= kRecordedFlag;
    pending->push_back({PlaceChange{PlaceChange::Kind::kPut, node.key, PlaceOf(id)}, id, node.generation});
}

void FileHandleTable::RecordRemove(uint32_t id, std::vector<PendingPlace>* pending) const {
    const PathNode& node = NodeOf(id);
    if (records_ == nullptr || (node.state & kRecordedFlag) == 0) return;
    pending->push_back({PlaceChange{PlaceChange::Kind::kRemove, node.key, PlaceOf(id)}, id, node.generation});
}

void FileHandleTable::Record(std::unique_lock<platform::FairSharedMutex> hold, std::vector<PendingPlace>& pending) {
    if (pending.empty()) return;
    if (batch_ != nullptr && &batch_->table_ == this) {
        std::move(pending.begin(), pending.end(), std::back_inserter(batch_->pending_));
        return;
    }
    std::unique_lock order(recordOrder_);
    hold.unlock();
    const bool kept = WriteRecords(pending);
    order.unlock();
    if (!kept) RecordsLost(pending);
}

bool FileHandleTable::WriteRecords(const std::vector<PendingPlace>& pending) {
    std::vector<PlaceChange> changes;
    changes.reserve(pending.size());
    for (const PendingPlace& place : pending) changes.push_back(place.change);
    return records_->Apply(changes);
}

void FileHandleTable::RecordsLost(const std::vector<PendingPlace>& pending) {
    const std::unique_lock hold(lock_);
    for (const PendingPlace& place : pending) {
        if (place.change.kind != PlaceChange::Kind::kPut || !IsLive(place.id)) continue;
        PathNode& node = NodeOf(place.id);
        if (node.generation == place.generation && node.key == place.change.key) node.state &= ~kRecordedFlag;
    }
}

FileHandleTable::RecordingBatch::RecordingBatch(FileHandleTable& table) : table_(table) {
    // An inner batch of another table would take the outer one's changes: only one is kept.
    if (batch_ == nullptr) batch_ = this;
}

FileHandleTable::RecordingBatch::~RecordingBatch() {
    if (batch_ != this) return;
    batch_ = nullptr;
    if (pending_.empty()) return;
    std::unique_lock order(table_.recordOrder_);
    const bool kept = table_.WriteRecords(pending_);
    order.unlock();
    if (!kept) table_.RecordsLost(pending_);
}

// --- the root local folder ----------------------------------------------------

namespace {
// The volume of the identity an export's root is served under: none a system
// gives (device numbers and volume serials are far smaller).
constexpr uint64_t kExportRootVolume = UINT64_MAX;

// FNV-1a: the same in every build and on every system, as a kept handle needs.
uint64_t StableHash(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : text) hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
    return hash;
}
}  // namespace

void FileHandleTable::SetExportRoot(std::string_view localPath, std::string_view exportName) {
    const std::string path = localPath.empty() ? std::string() : StoredForm(localPath);
    const platform::ItemIdentity served{kExportRootVolume, StableHash(exportName), 0, 0};
    const std::unique_lock hold(rootLock_);
    // The same root again (a Stop and Start) keeps what was met on disk: calls
    // of connections from before go on meanwhile.
    if (path == exportRoot_.path && served == exportRoot_.served) return;
    exportRoot_ = ExportRoot();
    exportRoot_.path = path;
    exportRoot_.served = served;
}

platform::ItemIdentity FileHandleTable::ServedIdentity(std::string_view localPath,
                                                       const platform::ItemIdentity& onDisk) const {
    {
        const std::shared_lock hold(rootLock_);
        // An identity served already stays what it is.
        if (exportRoot_.path.empty() || !onDisk.Known() || onDisk == exportRoot_.served) return onDisk;
        if (localPath != exportRoot_.path) return onDisk == exportRoot_.onDisk ? exportRoot_.served : onDisk;
        if (onDisk == exportRoot_.onDisk) return exportRoot_.served;
    }
    // The folder at the root's path is met for the first time (or was made again).
    const std::unique_lock hold(rootLock_);
    if (localPath == exportRoot_.path) exportRoot_.onDisk = onDisk;
    return localPath == exportRoot_.path ? exportRoot_.served : onDisk;
}

platform::ItemIdentity FileHandleTable::ServedIdentity(const platform::ItemIdentity& onDisk) const {
    const std::shared_lock hold(rootLock_);
    return !exportRoot_.path.empty() && onDisk.Known() && onDisk == exportRoot_.onDisk ? exportRoot_.served : onDisk;
}

bool FileHandleTable::ExportRootOfKey(uint64_t key, std::string* path) const {
    const std::shared_lock hold(rootLock_);
    if (exportRoot_.path.empty() || IdentityKeyOf(exportRoot_.served.volume, exportRoot_.served.fileLow) != key)
        return false;
    *path = exportRoot_.path;
    return true;
}

std::vector<RecordedPlace> FileHandleTable::RecordedPlacesOf(uint64_t key) const {
    if (records_ == nullptr) return {};
    return records_->PlacesOf(key);
}

// Past the limit the oldest listed-only path goes; one with children stored
// below it (reached some other way) is kept and counts as used.
void FileHandleTable::KeepListedOnly(uint32_t id) {
    PathNode& node = NodeOf(id);
    node.state |= kListedFlag;
    ++listedLive_;
    listedOnly_.push_back(uint64_t(id) | (uint64_t(node.generation) << 32));
    auto stillListed = [this](uint64_t entry) {
        const auto entryId = static_cast<uint32_t>(entry);
        return IsLive(entryId) && NodeOf(entryId).generation == uint32_t(entry >> 32) &&
               (NodeOf(entryId).state & kListedFlag) != 0;
    };
    while (listedOnlyStart_ < listedOnly_.size()) {
        const uint64_t oldest = listedOnly_[listedOnlyStart_];
        const bool over = listedOnly_.size() - listedOnlyStart_ > listedOnlyLimit_;
        if (stillListed(oldest) && !over) break;
        ++listedOnlyStart_;
        if (!stillListed(oldest)) continue;
        const auto oldestId = static_cast<uint32_t>(oldest);
        if (NodeOf(oldestId).firstChild == kNoId) Forget(oldestId);
        else MarkUsed(NodeOf(oldestId));
    }
    if (listedOnlyStart_ * 2 >= listedOnly_.size()) {
        listedOnly_.erase(listedOnly_.begin(), listedOnly_.begin() + std::ptrdiff_t(listedOnlyStart_));
        listedOnlyStart_ = 0;
        if (listedOnly_.capacity() > 4 * (listedOnly_.size() + 16)) listedOnly_.shrink_to_fit();
    }
}

void FileHandleTable::MarkUsed(const PathNode& node) const {
    if ((node.state & kListedFlag) == 0) return;
    node.state &= ~kListedFlag;
    --listedLive_;
}

bool FileHandleTable::NamesOfHandle(const uint8_t* handle, size_t length, std::vector<StoredName>* names) const {
    const std::optional<HandleFields> fields = ReadHandleFields(handle, length);
    if (!fields || names == nullptr) return false;
    NamesOfKey(IdentityKeyOf(fields->volume, fields->fileLow), names);
    return true;
}

void FileHandleTable::NamesOfKey(uint64_t key, std::vector<StoredName>* names) const {
    names->clear();
    {
        const std::shared_lock hold(lock_);
        byIdentity_.Find(IdentityHashOf(key), [&](uint32_t id) {
            if (NodeOf(id).key == key) names->push_back({PathOfNode(id), id, NodeOf(id).generation});
            return false;  // every name of the identity
        });
    }
    // Translated with the lock not held: the translator takes locks of its own.
    for (StoredName& name : *names) {
        std::string local;
        if (translator_ != nullptr && translator_->TranslateToLocalPath(name.path, &local)) name.path = std::move(local);
    }
}

void FileHandleTable::ConfirmName(const StoredName& name) const {
    {
        const std::shared_lock hold(lock_);
        if (!IsLive(name.id) || (NodeOf(name.id).state & kListedFlag) == 0) return;
    }
    // A client uses a listed-only path: it is promoted to used, a change.
    const std::unique_lock hold(lock_);
    if (IsLive(name.id) && NodeOf(name.id).generation == name.generation) MarkUsed(NodeOf(name.id));
}

// --- changes -------------------------------------------------------------------

bool FileHandleTable::RemovePath(std::string_view path) {
    const std::string stored = StoredForm(path);
    std::unique_lock hold(lock_);
    const uint32_t id = FindNode(stored);
    if (id == kNoId) return false;
    // The object is gone from this name; what was below it is found gone when asked for.
    std::vector<PendingPlace> pending;
    RecordRemove(id, &pending);
    Forget(id);
    Record(std::move(hold), pending);
    return true;
}

// Compared as text: a path whose parent was not stored when it was met is a
// top-level node of its own, below no other node.
bool FileHandleTable::IsSameOrBelowPath(uint32_t id, std::string_view path) const {
    const std::string folder = StoredForm(path);
    const std::shared_lock hold(lock_);
    if (id == kNoId || !IsLive(id)) return false;
    const std::string stored = PathOfNode(id);
    return stored == folder || IsLeadingPart(folder, stored);
}

void FileHandleTable::MovePath(std::string_view oldGiven, std::string_view newGiven) {
    const std::string oldPath = StoredForm(oldGiven);
    const std::string newPath = StoredForm(newGiven);
    std::unique_lock hold(lock_);
    movesFollowed_.fetch_add(1, std::memory_order_release);
    const uint32_t node = FindNode(oldPath);
    if (node == kNoId) return;
    const uint32_t parent = FindParentNode(newPath);
    // Moving a node below itself would cut its subtree off in a cycle.
    if (parent == kNoId || IsSameOrBelow(parent, node)) return;
    const std::string name = LastComponent(newPath);
    // The new name may be stored twice: as the parent's child and as a
    // top-level path of its own found first. Both name the object the rename
    // replaced: its handles go stale, and a lookup must find the moved node.
    const uint32_t replaced[] = {FindNode(newPath), ChildNamed(parent, name)};
    for (const uint32_t old : replaced) {
        // Onto its own ancestor: no rename on disk does that.
        if (old != kNoId && old != node && IsSameOrBelow(node, old)) return;
    }
    std::vector<PendingPlace> pending;
    for (const uint32_t old : replaced) {
        if (old != kNoId && old != node && IsLive(old)) {
            RecordRemove(old, &pending);
            Forget(old);
        }
    }
    RecordRemove(node, &pending);

    const uint32_t piece = PieceFor(name);
    if (piece == kNoPiece) {
        // No room for the new name: the moved names go, their handles find none.
        Forget(node);
        Record(std::move(hold), pending);
        return;
    }
    Unlink(node);
    SetName(NodeOf(node), name, piece);
    Link(node, parent);
    NodeOf(node).state &= ~kRecordedFlag;
    RecordPut(node, &pending);
    Record(std::move(hold), pending);
}

FileHandleTableUsage FileHandleTable::Usage() const {
    const std::shared_lock hold(lock_);
    FileHandleTableUsage usage;
    usage.liveNodes = liveNodes_;
    usage.bytes = liveBlocks_ * sizeof(FileIdBlock) + blocks_.capacity() * sizeof(blocks_[0]) +
                  blockGenerations_.capacity() * sizeof(uint32_t) + children_.Bytes() + byIdentity_.Bytes() +
                  topLevel_.capacity() * sizeof(uint32_t) +
                  listedOnly_.capacity() * sizeof(uint64_t) + nameChunks_.capacity() * sizeof(NameChunk) +
                  nameHeldBytes_;
    return usage;
}

}  // namespace vantry::nfs
