// Folder listings kept open between the pages of one READDIR/READDIRPLUS
// enumeration, so that the page at a cookie continues where the page before
// it stopped instead of reading the folder again from its start.
//
// A kept listing is found by the folder's file id and the cookie its next
// entry carries, and only while the folder's status (write and change time,
// size, link count) is the one seen when it was opened; otherwise the caller
// opens the folder afresh and skips to the cookie. Either way the entries
// and cookies are those of one enumeration of the folder, as a fresh listing
// gives them while the folder does not change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

#include "platform/file_services.h"

namespace vantry::nfs {

// What identifies the state of a folder for its kept listing.
struct FolderStamp {
    int64_t lastWriteTime = 0;
    int64_t changeTime = 0;
    uint32_t lastWriteNanoseconds = 0;
    uint32_t changeNanoseconds = 0;
    uint64_t size = 0;
    uint32_t linkCount = 0;
    bool operator==(const FolderStamp&) const = default;
};

FolderStamp StampOf(const platform::ItemInfo& folder);

// A listing positioned at `cookie`: the entry read next carries cookie + 1.
struct OpenListing {
    uint32_t folderId = 0;
    FolderStamp stamp;
    uint64_t cookie = 0;
    platform::FolderListing listing;
    // An entry read from the listing but not yet reported (it did not fit
    // the page before); it carries cookie + 1.
    std::optional<platform::FolderEntry> pending;
};

// Calls of several connections use the cache at once. A READDIR that read
// its listing while a namespace change ran must not put it back after the
// change, for the next page to continue an enumeration of the folder as it
// was: every change clears the cache (before it, so nothing stays pinned,
// and after it), each clearing starts a new generation, and a listing is
// kept only under the generation it was taken or opened in.
class ListingCache {
public:
    static constexpr size_t kCapacity = 16;

    // Read before a listing is taken or opened; handed to Keep.
    uint64_t Generation() const;

    // The kept listing of folderId positioned at cookie, taken out of the
    // cache; none when there is none or the folder's stamp has changed.
    std::optional<OpenListing> Take(uint32_t folderId, uint64_t cookie, const FolderStamp& stamp);
    // Keeps a listing for the next page, unless the cache was cleared since
    // `generation`; the one used longest ago goes when full.
    void Keep(OpenListing listing, uint64_t generation);
    // Closes every kept listing and starts a new generation (a namespace
    // change: nothing stays pinned, nothing read before it comes back).
    void Clear();
    size_t Size() const;

private:
    mutable std::mutex mutex_;
    std::list<OpenListing> kept_;  // most recently kept first
    uint64_t generation_ = 0;
};

}  // namespace vantry::nfs
