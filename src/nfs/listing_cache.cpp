/*
 * Lends out open folder listings between page reads. Take removes an entry, so the caller alone
 * owns it until Keep puts it at the front. Read Generation before Take: Clear advances it, and
 * Keep then refuses the listing. The list, its byte total and the generation change together under
 * mutex_.
 */
#include "nfs/listing_cache.h"

namespace vantry::nfs {

FolderStamp StampOf(const platform::ItemInfo& folder) {
    return FolderStamp{folder.lastWriteTime, folder.changeTime, folder.lastWriteNanoseconds,
                       folder.changeNanoseconds, folder.size, folder.linkCount};
}

std::optional<OpenListing> ListingCache::Take(uint32_t folderId, const FolderStamp& stamp) {
    std::list<OpenListing> taken;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->folderId != folderId) continue;
            keptBytes_ -= it->names.Bytes();
            // The node itself moves, so `it` now belongs to taken and the loop must stop.
            taken.splice(taken.begin(), kept_, it);
            break;
        }
    }
    // A changed folder's listing is closed (outside the lock) and not used.
    if (taken.empty() || !(taken.front().stamp == stamp)) return std::nullopt;
    return std::move(taken.front());
}

uint64_t ListingCache::Generation() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

void ListingCache::Keep(OpenListing listing, uint64_t generation) {
    // What goes is closed after the lock is let go (a stale listing with the
    // parameter, in the caller).
    std::list<OpenListing> dropped;
    // Declared after dropped, so it is destroyed first and unlocks before the listings close.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return;
    for (auto it = kept_.begin(); it != kept_.end();) {
        // Fetched before the splice, after which ++it would walk dropped.
        auto next = std::next(it);
        if (it->folderId == listing.folderId) {
            keptBytes_ -= it->names.Bytes();
            dropped.splice(dropped.begin(), kept_, it);
        }
        it = next;
    }
    // Counted before the move empties names.
    keptBytes_ += listing.names.Bytes();
    kept_.push_front(std::move(listing));
    // A 40 MiB listing evicts all others, then stays alone.
    while (kept_.size() > 1 && (kept_.size() > kCapacity || keptBytes_ > kByteLimit)) {
        keptBytes_ -= kept_.back().names.Bytes();
        dropped.splice(dropped.begin(), kept_, std::prev(kept_.end()));
    }
}

void ListingCache::Clear() {
    std::list<OpenListing> dropped;
    const std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(kept_);
    keptBytes_ = 0;
    // Advances even when nothing is kept, since listings may be out with callers.
    ++generation_;
}

size_t ListingCache::Size() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return kept_.size();
}

}  // namespace vantry::nfs
