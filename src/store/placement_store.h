// The handle table's records kept in the identity store: an identity key is
// the store's identity (8 bytes, most significant first, so keys of files
// made one after another lie together), a place in a folder is that
// folder's key and the name, a place by whole path has no folder and the
// path as its name.
#pragma once

#include "nfs/placement_records.h"
#include "store/identity_store.h"

namespace vantry::store {

class PlacementStore final : public nfs::IPlacementRecords {
public:
    explicit PlacementStore(IdentityStore& store) : store_(store) {}

    bool Apply(std::span<const nfs::PlaceChange> changes) override;
    std::vector<nfs::RecordedPlace> PlacesOf(uint64_t key) override;

private:
    IdentityStore& store_;
};

}  // namespace vantry::store
