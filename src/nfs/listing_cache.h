// Folder listings kept between the pages of READDIR/READDIRPLUS, so that a
// page at any cookie is found in the names read for the page before instead
// of reading the whole folder again.
//
// A kept listing is found by the folder's file id, and only while the
// folder's status (write and change time, size, link count) is the one seen
// when it was read; otherwise the caller reads the folder afresh. Cookies
// are hashes of the names (listing_order.h), so either way the page after a
// cookie holds the names ordered after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

#include "nfs/listing_order.h"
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

// The names of a folder read to its end, in cookie order, and the listing
// they were read with, left open: READDIRPLUS reads each entry's status
// through it when the entry is sent.
struct OpenListing {
    uint32_t folderId = 0;
    FolderStamp stamp;
    platform::FolderListing listing;
    ListingOrder names;
};

// Calls of several connections use the cache at once. A READDIR that read
// its listing while a namespace change ran must not put it back after the
// change, or the next page would list the names as they were before it
// (removed ones among them): every change clears the cache (before it, so nothing stays pinned,
// and after it), each clearing starts a new generation, and a listing is
// kept only under the generation it was taken or opened in.
class ListingCache {
public:
    static constexpr size_t kCapacity = 16;
    // What the kept names may hold together; the one just kept always stays.
    static constexpr size_t kByteLimit = size_t(32) << 20;

    // Read before a listing is taken or opened; handed to Keep.
    uint64_t Generation() const;

    // The kept listing of folderId, taken out of the cache; none when there
    // is none or the folder's stamp has changed.
    std::optional<OpenListing> Take(uint32_t folderId, const FolderStamp& stamp);
    // Keeps a listing for the next page, in place of any other of its
    // folder, unless the cache was cleared since `generation`; the ones used
    // longest ago go when full.
    void Keep(OpenListing listing, uint64_t generation);
    // Closes every kept listing and starts a new generation (a namespace
    // change: nothing stays pinned, nothing read before it comes back).
    void Clear();
    size_t Size() const;

private:
    mutable std::mutex mutex_;
    std::list<OpenListing> kept_;  // most recently kept first
    size_t keptBytes_ = 0;
    uint64_t generation_ = 0;
};

}  // namespace vantry::nfs
