// Finding an object from where its names were recorded: after a restart of
// the host the table holds no name of a handle a client kept, and a name
// it let go of (a listing's, past its bound) is found the same way.
#include "nfs/nfs_items.h"
#include "nfs/path_text.h"
#include "platform/drive_paths.h"
#include "platform/path_by_id.h"

namespace vantry::nfs {

namespace {
// Folders followed up from a recorded place to one recorded by its whole path.
constexpr int kMaxRecordedDepth = 256;
// Recorded places looked at for one handle, over all its folders.
constexpr int kRecordedPlaceBudget = 4096;
}  // namespace

bool NfsItems::OpenCandidate(std::string path, uint64_t key, const HandleFields* fields, ResolvedItem* found) const {
    ResolvedItem candidate;
    candidate.localPath = std::move(path);
    platform::ItemIdentity identity;
    if (!OpenLocal(&candidate) || !candidate.item.GetIdentity(&identity)) return false;
    const platform::ItemIdentity served = files_.ServedIdentity(candidate.localPath, identity);
    const bool same = fields != nullptr ? files_.Matches(*fields, served)
                                        : IdentityKeyOf(served.volume, served.fileLow) == key;
    if (!same) return false;
    // Stored again: the next call finds it in the table, and what lies in it finds its folder there.
    const std::optional<FileHandle> handle = files_.GetFileId(candidate.localPath, identity, &candidate.nameId);
    if (!handle) return false;
    candidate.handle = *handle;
    candidate.status = kNfsOk;
    *found = std::move(candidate);
    return true;
}

bool NfsItems::LocateKey(uint64_t key, const HandleFields* fields, int depth, int* budget, ResolvedItem* found) const {
    if (depth > kMaxRecordedDepth) return false;
    if (fields == nullptr) {
        // A folder on the way: the names the table holds of it come first.
        std::vector<StoredName> names;
        files_.NamesOfKey(key, &names);
        for (StoredName& name : names)
            if (OpenCandidate(std::move(name.path), key, nullptr, found)) return true;
    }
    for (const RecordedPlace& place : files_.RecordedPlacesOf(key)) {
        if (--*budget < 0) return false;
        if (!place.inFolder) {
            if (OpenCandidate(place.name, key, fields, found)) return true;
            continue;
        }
        ResolvedItem folder;
        if (place.folderKey == key || !LocateKey(place.folderKey, nullptr, depth + 1, budget, &folder)) continue;
        // The walk refuses "." and "..", links and whatever lies outside the current shares.
        std::string path = folder.localPath + kPathSeparator + place.name;
        if (platform::FitsSystemPathLimit(path) && OpenCandidate(std::move(path), key, fields, found)) return true;
    }
    return false;
}

bool NfsItems::FindRecorded(const HandleFields& fields, ResolvedItem* resolved) const {
    const uint64_t key = IdentityKeyOf(fields.volume, fields.fileLow);
    // The export's root is where the host has its root local folder now.
    if (std::string root; files_.ExportRootOfKey(key, &root)) return OpenCandidate(root, key, &fields, resolved);
    int budget = kRecordedPlaceBudget;
    if (LocateKey(key, &fields, 0, &budget, resolved)) return true;
    // Moved while the server was down, where the system finds files by id:
    // the candidate is walked to and checked as any other.
    if (!platform::SystemFindsItemsById()) return false;
    for (const std::string& top : shares_.FolderTops()) {
        const std::shared_ptr<const platform::ShareTop> opened = shares_.OpenedTop(top);
        std::string path;
        if (opened && platform::FindPathById(*opened, fields.volume, fields.fileLow, &path) &&
            OpenCandidate(files_.LocalFormOf(path), key, &fields, resolved))
            return true;
    }
    return false;
}

}  // namespace vantry::nfs
