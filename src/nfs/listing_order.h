// The names of one folder in the order READDIR pages list them, with the
// cookie each carries.
//
// A cookie is a hash of the entry's name, not a position: whatever else is
// added to or removed from the folder between two pages, a name keeps its
// cookie, so the page after a cookie lists exactly the names ordered after
// it and none present all along is passed over or listed twice. "." and
// ".." come first with cookies 1 and 2; a name's cookie lies in
// [kFirstNameCookie, 2^63), so it is never 0 and stays positive as a signed
// 64-bit directory offset (what clients turn cookies into).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantry::nfs {

constexpr uint64_t kDotCookie = 1;
constexpr uint64_t kDotDotCookie = 2;
constexpr uint64_t kFirstNameCookie = 3;

// The cookie of a listed name: a fixed 64-bit hash cut to 63 bits, the
// same in every run and on every platform, so a cookie outlives a restart.
uint64_t CookieOfName(std::string_view name);

class ListingOrder {
public:
    using CookieFunction = uint64_t (*)(std::string_view);
    // cookieOf is replaceable so that tests can make names collide.
    explicit ListingOrder(CookieFunction cookieOf = CookieOfName) : cookieOf_(cookieOf) {}

    void Add(std::string_view name);
    // Sorts what was added by cookie (names that share one by name): call
    // once, after the last Add.
    void Order();

    size_t Size() const { return entries_.size(); }
    std::string_view Name(size_t index) const;
    uint64_t Cookie(size_t index) const { return entries_[index].cookie; }
    // The index of the first name whose cookie is above `cookie` (Size() when none).
    size_t FirstAfter(uint64_t cookie) const;
    // What the order holds in memory.
    size_t Bytes() const { return names_.capacity() + entries_.capacity() * sizeof(Entry); }

private:
    struct Entry {
        uint64_t cookie;
        uint32_t start;   // in names_
        uint32_t length;
    };
    CookieFunction cookieOf_;
    std::string names_;  // every name, one after the other
    std::vector<Entry> entries_;
};

}  // namespace vantry::nfs
