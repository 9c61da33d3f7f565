#include "nfs/listing_order.h"

#include <algorithm>

namespace vantry::nfs {

uint64_t CookieOfName(std::string_view name) {
    // FNV-1a over the bytes, then a finalizer that spreads every input bit
    // over the whole word (FNV alone leaves the high bits of short names
    // alike).
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : name) hash = (hash ^ c) * 0x100000001b3ull;
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53ull;
    hash ^= hash >> 33;
    hash >>= 1;
    // The three lowest values belong to the start and the two dot entries.
    return hash < kFirstNameCookie ? hash + kFirstNameCookie : hash;
}

void ListingOrder::Add(std::string_view name) {
    entries_.push_back(Entry{cookieOf_(name), uint32_t(names_.size()), uint32_t(name.size())});
    names_.append(name);
}

std::string_view ListingOrder::Name(size_t index) const {
    const Entry& entry = entries_[index];
    return std::string_view(names_).substr(entry.start, entry.length);
}

void ListingOrder::Order() {
    // Kept between pages: no room held beyond the names themselves.
    names_.shrink_to_fit();
    entries_.shrink_to_fit();
    std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
        if (a.cookie != b.cookie) return a.cookie < b.cookie;
        return std::string_view(names_).substr(a.start, a.length) < std::string_view(names_).substr(b.start, b.length);
    });
}

size_t ListingOrder::FirstAfter(uint64_t cookie) const {
    return size_t(std::upper_bound(entries_.begin(), entries_.end(), cookie,
                                   [](uint64_t value, const Entry& entry) { return value < entry.cookie; }) -
                  entries_.begin());
}

}  // namespace vantry::nfs
