// The order READDIR pages list a folder's names in and the cookies they
// carry: a name's cookie depends on nothing but the name, and the names
// after a cookie are exactly those ordered after it, names that share a
// cookie included or passed over together.
#include "nfs/listing_order.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using vantry::nfs::CookieOfName;
using vantry::nfs::kFirstNameCookie;
using vantry::nfs::ListingOrder;

TEST(ListingOrder, CookiesAreDistinctPositiveAndAboveTheDotEntries) {
    std::set<uint64_t> seen;
    size_t names = 0;
    // Short names that differ in one character, and long ones that differ only at their end.
    for (int i = 0; i < 100000; ++i, ++names) seen.insert(CookieOfName("f" + std::to_string(i)));
    for (int i = 0; i < 1000; ++i, ++names) seen.insert(CookieOfName(std::string(200, 'x') + std::to_string(i)));
    seen.insert(CookieOfName(""));
    ++names;
    EXPECT_EQ(seen.size(), names) << "no two of these names share a cookie";
    EXPECT_GE(*seen.begin(), kFirstNameCookie);
    EXPECT_LT(*seen.rbegin(), uint64_t(1) << 63);
    EXPECT_EQ(CookieOfName("same name"), CookieOfName(std::string("same name")));
}

// Names of one length collide.
uint64_t CookieOfLength(std::string_view name) { return kFirstNameCookie + name.size(); }

TEST(ListingOrder, NamesAfterACookieAreThoseOrderedAfterItCollisionsTogether) {
    ListingOrder order(CookieOfLength);
    for (const char* name : {"ccc", "a", "bb", "aaa", "b", "dd", "eeeee"}) order.Add(name);
    order.Order();
    const std::vector<std::string> expected = {"a", "b", "bb", "dd", "aaa", "ccc", "eeeee"};
    ASSERT_EQ(order.Size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(order.Name(i), expected[i]) << i;
        EXPECT_EQ(order.Cookie(i), CookieOfLength(expected[i])) << i;
    }
    struct Case {
        uint64_t cookie;
        size_t first;
        const char* what;
    };
    const Case cases[] = {
        {0, 0, "the start"},
        {kFirstNameCookie, 0, "below every name"},
        {CookieOfLength("a"), 2, "after both names of length 1"},
        {CookieOfLength("bb"), 4, "after both names of length 2"},
        {CookieOfLength("bbbb"), 6, "a cookie no name carries: the next one above it"},
        {CookieOfLength("eeeee"), 7, "after the last name"},
        {~uint64_t(0), 7, "beyond every cookie"},
    };
    for (const Case& c : cases) EXPECT_EQ(order.FirstAfter(c.cookie), c.first) << c.what;
}

TEST(ListingOrder, AnEmptyFolderHasNothingAfterAnyCookie) {
    ListingOrder order;
    order.Order();
    EXPECT_EQ(order.Size(), 0u);
    EXPECT_EQ(order.FirstAfter(0), 0u);
}

}  // namespace
