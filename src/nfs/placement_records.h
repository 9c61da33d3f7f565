// Where the names of objects were met, kept beyond this process: the file
// handle table tells every name it stores, moves or forgets, and asks for an
// identity's names when a handle names an object it holds no name of (after
// a restart of the host, or a name it let go of). A name either lies in a
// stored folder (its identity key and the name's one component) or was met
// with no stored folder above it (its whole local path). What is found is
// only a place to look: the caller opens it and checks the object there.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantry::nfs {

struct RecordedPlace {
    bool inFolder = false;     // a child of the folder of folderKey, else a whole local path
    uint64_t folderKey = 0;
    std::string name;          // the component, or the whole local path
    friend bool operator==(const RecordedPlace&, const RecordedPlace&) = default;
};

struct PlaceChange {
    enum class Kind { kPut, kRemove };
    Kind kind = Kind::kPut;
    uint64_t key = 0;  // the identity key the name is filed under
    RecordedPlace place;
};

class IPlacementRecords {
public:
    // All changes kept together or none; false when none was kept.
    virtual bool Apply(std::span<const PlaceChange> changes) = 0;
    // The places of an identity key, the most recently used first.
    virtual std::vector<RecordedPlace> PlacesOf(uint64_t key) = 0;

protected:
    ~IPlacementRecords() = default;
};

}  // namespace vantry::nfs
