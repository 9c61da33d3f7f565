#include "nfs/file_handle_table.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <random>
#include <unordered_map>

#include "nfs/path_text.h"
#include "platform/random.h"

namespace vantry::nfs {

struct FileHandleTable::PathNode {
    PathNode* parent = nullptr;  // null for a top-level node
    NodeList children;            // in insertion order
    NodeList::iterator position;  // this node's place in the list that holds it
    // One component; for a top-level node the whole path it was stored with.
    std::string name;
    uint32_t id = 0;
    // The children by name (views of their names): for each name the first
    // child in list order that has it, so a lookup finds what a scan of the
    // list would. Two children share a name only after a move onto a name
    // that another top-level node's tree held; sharedNames says it happened.
    std::unordered_map<std::string_view, PathNode*> byName;
    bool sharedNames = false;

    PathNode* ChildNamed(std::string_view childName) const {
        const auto found = byName.find(childName);
        return found == byName.end() ? nullptr : found->second;
    }
    // Indexes a child just placed in the list at `position`.
    void IndexChild(PathNode* child) {
        auto [slot, added] = byName.try_emplace(child->name, child);
        if (added || slot->second == child) return;
        sharedNames = true;
        // The first in list order keeps the name.
        for (const auto& other : children) {
            if (other->name != child->name) continue;
            slot->second = other.get();
            return;
        }
    }
    // Takes a child's name out of the index before the child leaves the list
    // or is renamed; another child with the same name, if any, takes it.
    void UnindexChild(const PathNode* child) {
        const auto slot = byName.find(child->name);
        if (slot == byName.end() || slot->second != child) return;
        byName.erase(slot);
        if (!sharedNames) return;
        for (const auto& other : children) {
            if (other.get() == child || other->name != child->name) continue;
            byName.emplace(other->name, other.get());
            return;
        }
    }
};

struct FileHandleTable::FileIdBlock {
    std::array<FileHandle, kFileIdBlockSlots> records{};
    std::array<PathNode*, kFileIdBlockSlots> nodes{};
};

namespace {

// True when path is name followed by the separator (and possibly more).
bool IsLeadingPart(std::string_view name, std::string_view path) {
    return path.size() > name.size() && path.substr(0, name.size()) == name &&
           path[name.size()] == kPathSeparator;
}

std::string_view RestAfter(std::string_view name, std::string_view path) {
    return path.substr(name.size() + 1);
}

template <typename Node>
Node* DescendPath(std::string_view rest, Node* node) {
    for (;;) {
        const size_t separator = rest.find(kPathSeparator);
        const std::string_view first = rest.substr(0, separator);
        const std::string_view remainder =
            separator == std::string_view::npos ? std::string_view() : rest.substr(separator + 1);
        Node* match = node->ChildNamed(first);
        if (match == nullptr) return nullptr;
        if (remainder.empty()) return match;
        node = match;
        rest = remainder;
    }
}

template <typename Node>
bool IsSameOrBelow(const Node* candidate, const Node* ancestor) {
    for (const Node* p = candidate; p != nullptr; p = p->parent) {
        if (p == ancestor) return true;
    }
    return false;
}

}  // namespace

uint32_t FileHandle::Id() const {
    return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) |
           (uint32_t(bytes[3]) << 24);
}

FileHandleTable::FileHandleTable() : FileHandleTable(kFileIdCount) {}

FileHandleTable::FileHandleTable(uint64_t idCapacity) : idCapacity_(std::min(idCapacity, kFileIdCount)) {
    if (!platform::FillRandom(loadValue_, sizeof loadValue_)) {
        // Still different per load; only guessing becomes easier.
        std::random_device source;
        for (uint8_t& byte : loadValue_) byte = static_cast<uint8_t>(source());
    }
    blocks_.push_back(std::make_unique<FileIdBlock>());
}

FileHandleTable::~FileHandleTable() = default;

void FileHandleTable::SetTranslator(const IStoredPathTranslator* translator) { translator_ = translator; }

uint32_t FileHandleTable::NextFileId() const { return static_cast<uint32_t>(nextId_); }

bool FileHandleTable::IdsExhausted() const { return nextId_ >= idCapacity_; }

size_t FileHandleTable::BlockCount() const { return blocks_.size(); }

FileHandle& FileHandleTable::RecordOf(uint32_t id) {
    return blocks_[id / kFileIdBlockSlots]->records[id % kFileIdBlockSlots];
}

FileHandleTable::PathNode*& FileHandleTable::SlotOf(uint32_t id) {
    return blocks_[id / kFileIdBlockSlots]->nodes[id % kFileIdBlockSlots];
}

FileHandleTable::PathNode* FileHandleTable::SlotOf(uint32_t id) const {
    return blocks_[id / kFileIdBlockSlots]->nodes[id % kFileIdBlockSlots];
}

FileHandleTable::NodeList& FileHandleTable::ListHolding(PathNode* node) {
    return node->parent != nullptr ? node->parent->children : topLevel_;
}

// The cached top-level node is tried first, then the others in list order:
// a path stored as a top-level node of its own (its parent was unknown at the
// time) must stay findable while another top-level node is a leading part of it.
FileHandleTable::PathNode* FileHandleTable::FindNode(std::string_view path) {
    auto match = [path](PathNode* top) -> PathNode* {
        if (path == top->name) return top;
        return IsLeadingPart(top->name, path) ? DescendPath(RestAfter(top->name, path), top) : nullptr;
    };
    if (cached_ == nullptr) return nullptr;
    if (PathNode* found = match(cached_)) return found;
    for (const auto& top : topLevel_) {
        if (top.get() == cached_) continue;
        if (PathNode* found = match(top.get())) {
            cached_ = top.get();
            return found;
        }
    }
    return nullptr;
}

// The stored node a new path goes below, searched like FindNode.
FileHandleTable::PathNode* FileHandleTable::FindParentNode(std::string_view path) const {
    auto parentBelow = [path](PathNode* top) -> PathNode* {
        if (!IsLeadingPart(top->name, path)) return nullptr;
        const std::string parent = ParentPart(RestAfter(top->name, path));
        return parent.empty() ? top : DescendPath(std::string_view(parent), top);
    };
    if (cached_ == nullptr) return nullptr;
    if (PathNode* found = parentBelow(cached_)) return found;
    for (const auto& top : topLevel_) {
        if (top.get() == cached_) continue;
        if (PathNode* found = parentBelow(top.get())) return found;
    }
    return nullptr;
}

FileHandleTable::PathNode* FileHandleTable::InsertPath(std::string_view path, uint32_t id) {
    auto node = std::make_unique<PathNode>();
    PathNode* inserted = node.get();
    inserted->id = id;
    if (topLevel_.empty()) {
        inserted->name = std::string(path);
        inserted->position = topLevel_.insert(topLevel_.end(), std::move(node));
        cached_ = inserted;
    } else if (PathNode* parent = FindParentNode(path)) {
        inserted->name = LastComponent(path);
        inserted->parent = parent;
        inserted->position = parent->children.insert(parent->children.end(), std::move(node));
        parent->IndexChild(inserted);
    } else {
        inserted->name = std::string(path);
        inserted->position = topLevel_.insert(cached_->position, std::move(node));
    }
    return inserted;
}

void FileHandleTable::ClearSlotsBelow(PathNode* node) {
    std::vector<PathNode*> pending{node};
    while (!pending.empty()) {
        PathNode* current = pending.back();
        pending.pop_back();
        SlotOf(current->id) = nullptr;
        for (const auto& child : current->children) pending.push_back(child.get());
    }
}

// The one form a path is kept in: translated when the translator knows it.
std::string FileHandleTable::StoredForm(std::string_view path) const {
    std::string given(path);
    std::string local;
    if (translator_ != nullptr && translator_->TranslateToLocalPath(given, &local)) return local;
    return given;
}

void FileHandleTable::Forget(PathNode* node) {
    ClearSlotsBelow(node);
    EraseNode(node);
}

void FileHandleTable::EraseNode(PathNode* node) {
    const bool wasCached = node == cached_;
    if (node->parent != nullptr) node->parent->UnindexChild(node);
    ListHolding(node).erase(node->position);
    if (wasCached) cached_ = topLevel_.empty() ? nullptr : topLevel_.front().get();
}

const FileHandle* FileHandleTable::GetFileId(std::string_view given) {
    const std::string stored = StoredForm(given);
    const std::string_view path = stored;
    if (PathNode* found = FindNode(path)) return &RecordOf(found->id);
    if (IdsExhausted()) return nullptr;

    const auto id = static_cast<uint32_t>(nextId_);
    if (id / kFileIdBlockSlots == blocks_.size()) blocks_.push_back(std::make_unique<FileIdBlock>());
    FileHandle& record = RecordOf(id);
    for (size_t i = 0; i < kFileIdBytes; ++i) record.bytes[i] = static_cast<uint8_t>(id >> (8 * i));
    std::copy(std::begin(loadValue_), std::end(loadValue_), record.bytes + kLoadValueOffset);

    PathNode* inserted = InsertPath(path, id);
    PathNode* reachable = FindNode(path);
    ++nextId_;
    if (reachable != inserted) {
        // Never hand out a handle that lookups cannot reach again; the id stays used up.
        EraseNode(inserted);
        return nullptr;
    }
    SlotOf(id) = inserted;
    return &record;
}

bool FileHandleTable::GetStoredPathOfHandle(const uint8_t* handle, size_t length, std::string* path) const {
    if (handle == nullptr || length < kIssuedHandleBytes || length > kFileHandleSize || path == nullptr)
        return false;
    if (!std::equal(std::begin(loadValue_), std::end(loadValue_), handle + kLoadValueOffset)) return false;
    if (std::any_of(handle + kIssuedHandleBytes, handle + length, [](uint8_t b) { return b != 0; })) return false;
    FileHandle idBytes;
    std::copy(handle, handle + kFileIdBytes, idBytes.bytes);
    const uint32_t id = idBytes.Id();
    if (id >= nextId_) return false;
    const PathNode* node = SlotOf(id);
    if (node == nullptr) return false;
    *path = PathOfNode(node);
    return true;
}

std::string FileHandleTable::PathOfNode(const PathNode* node) {
    std::vector<const std::string*> names;
    for (const PathNode* p = node; p != nullptr; p = p->parent) names.push_back(&p->name);
    std::string full;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (name != names.rbegin()) full.push_back(kPathSeparator);
        full += **name;
    }
    return full;
}

bool FileHandleTable::GetPathOfHandle(const uint8_t* handle, size_t length, std::string* path) const {
    std::string stored;
    if (!GetStoredPathOfHandle(handle, length, &stored)) return false;
    std::string local;
    if (translator_ != nullptr && translator_->TranslateToLocalPath(stored, &local)) {
        *path = std::move(local);
    } else {
        *path = std::move(stored);
    }
    return true;
}

bool FileHandleTable::RemovePath(std::string_view path) {
    PathNode* node = FindNode(StoredForm(path));
    if (node == nullptr || node->id >= nextId_) return false;
    Forget(node);
    return true;
}

// Compared as text: a path whose parent was not stored when it was met is a
// top-level node of its own, below no other node.
bool FileHandleTable::IsSameOrBelowPath(uint32_t id, std::string_view path) const {
    if (id >= nextId_) return false;
    const PathNode* node = SlotOf(id);
    if (node == nullptr) return false;
    const std::string stored = PathOfNode(node);
    const std::string folder = StoredForm(path);
    return stored == folder || IsLeadingPart(folder, stored);
}

void FileHandleTable::MovePath(std::string_view oldGiven, std::string_view newGiven) {
    const std::string oldPath = StoredForm(oldGiven);
    const std::string newPath = StoredForm(newGiven);
    PathNode* node = FindNode(oldPath);
    if (node == nullptr) return;
    PathNode* parent = FindParentNode(newPath);
    // Moving a node below itself would cut its subtree off in a cycle.
    if (parent == nullptr || IsSameOrBelow(parent, node)) return;
    if (PathNode* replaced = FindNode(newPath); replaced != nullptr && replaced != node) {
        // Onto its own ancestor: no rename on disk does that.
        if (IsSameOrBelow(node, replaced)) return;
        // The object that had the new name is gone: its handles go stale, and
        // a lookup of the new name must find the moved node, not it.
        Forget(replaced);
    }

    NodeList& children = parent->children;
    const auto second = children.empty() ? children.end() : std::next(children.begin());
    const bool inPlace = !children.empty() && (children.front().get() == node ||
                                               (second != children.end() && second->get() == node));
    if (node->parent != nullptr) node->parent->UnindexChild(node);
    if (!inPlace) {
        // splice keeps node->position valid; it now refers into the new list.
        children.splice(second, ListHolding(node), node->position);
        node->parent = parent;
    }
    node->name = LastComponent(newPath);
    parent->IndexChild(node);
}

}  // namespace vantry::nfs
