#include "store/placement_store.h"

#include <array>

namespace vantry::store {

namespace {

constexpr size_t kKeyBytes = 8;
using KeyBytes = std::array<char, kKeyBytes>;

KeyBytes BytesOf(uint64_t key) {
    KeyBytes bytes{};
    for (size_t i = 0; i < kKeyBytes; ++i) bytes[i] = static_cast<char>(key >> (8 * (kKeyBytes - 1 - i)));
    return bytes;
}

bool KeyOf(const std::string& bytes, uint64_t* key) {
    if (bytes.size() != kKeyBytes) return false;
    *key = 0;
    for (const char byte : bytes) *key = (*key << 8) | static_cast<uint8_t>(byte);
    return true;
}

}  // namespace

bool PlacementStore::Apply(std::span<const nfs::PlaceChange> changes) {
    // The key bytes live here while the store reads the views.
    std::vector<KeyBytes> keys;
    keys.reserve(2 * changes.size());
    std::vector<Change> batch;
    batch.reserve(changes.size());
    for (const nfs::PlaceChange& change : changes) {
        // A place the store cannot hold is left out: its handle is found while the process lives.
        if (change.place.name.size() > kMaxNameBytes) continue;
        Change stored;
        stored.kind = change.kind == nfs::PlaceChange::Kind::kPut ? Change::Kind::kPut : Change::Kind::kRemove;
        keys.push_back(BytesOf(change.key));
        stored.identity = std::string_view(keys.back().data(), kKeyBytes);
        if (change.place.inFolder) {
            keys.push_back(BytesOf(change.place.folderKey));
            stored.parent = std::string_view(keys.back().data(), kKeyBytes);
        }
        stored.name = change.place.name;
        batch.push_back(stored);
    }
    return batch.empty() || store_.Apply(batch);
}

std::vector<nfs::RecordedPlace> PlacementStore::PlacesOf(uint64_t key) {
    const KeyBytes bytes = BytesOf(key);
    std::vector<nfs::RecordedPlace> places;
    for (const Placement& placement : store_.Find(std::string_view(bytes.data(), kKeyBytes))) {
        nfs::RecordedPlace place;
        place.inFolder = !placement.parent.empty();
        // A record of another form (a later layout's) is no place to look.
        if (place.inFolder && !KeyOf(placement.parent, &place.folderKey)) continue;
        place.name = placement.name;
        places.push_back(std::move(place));
    }
    return places;
}

}  // namespace vantry::store
