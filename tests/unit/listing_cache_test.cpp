// The kept listings of READDIR pages while namespace changes run at the same
// time: a listing read before a change, or while it ran, is never kept for
// the next page, so that page is read afresh from the changed folder.
#include "nfs/listing_cache.h"

#include <gtest/gtest.h>

namespace {

using vantry::nfs::FolderStamp;
using vantry::nfs::ListingCache;
using vantry::nfs::OpenListing;

OpenListing ListingOf(uint32_t folderId) {
    OpenListing listing;
    listing.folderId = folderId;
    return listing;
}

TEST(ListingCacheGenerations, AListingTakenBeforeAChangeIsNeverPutBack) {
    struct Case {
        bool changeBetween;  // a namespace change cleared the cache between taking and keeping
        bool kept;
        const char* what;
    };
    const Case cases[] = {
        {false, true, "no change: kept for the next page"},
        {true, false, "a change in between: dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ListingCache cache;
        const uint64_t generation = cache.Generation();
        if (c.changeBetween) cache.Clear();
        cache.Keep(ListingOf(7), generation);
        EXPECT_EQ(cache.Size(), c.kept ? 1u : 0u);
        EXPECT_EQ(cache.Take(7, FolderStamp{}).has_value(), c.kept);
    }
}

TEST(ListingCacheGenerations, EachClearingStartsANewGeneration) {
    ListingCache cache;
    const uint64_t first = cache.Generation();
    cache.Clear();
    const uint64_t second = cache.Generation();
    EXPECT_NE(first, second);
    cache.Keep(ListingOf(1), second);
    cache.Keep(ListingOf(2), first);  // read before the clearing
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_TRUE(cache.Take(1, FolderStamp{}));
    EXPECT_FALSE(cache.Take(2, FolderStamp{}));
}

TEST(ListingCacheKept, AFolderKeepsOneListingAndTheNewestStaysWhateverItsSize) {
    ListingCache cache;
    OpenListing first = ListingOf(3);
    first.names.Add("old");
    cache.Keep(std::move(first), cache.Generation());
    OpenListing second = ListingOf(3);
    second.names.Add("new");
    cache.Keep(std::move(second), cache.Generation());
    EXPECT_EQ(cache.Size(), 1u) << "the second listing of a folder replaces the first";
    std::optional<OpenListing> taken = cache.Take(3, FolderStamp{});
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->names.Size(), 1u);
    EXPECT_EQ(taken->names.Name(0), "new");

    // Listings past the byte limit go, oldest first, but never the one just kept.
    const std::string longName(ListingCache::kByteLimit / 3 + 1, 'n');
    for (uint32_t folder = 10; folder < 14; ++folder) {
        OpenListing big = ListingOf(folder);
        big.names.Add(longName);
        cache.Keep(std::move(big), cache.Generation());
    }
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_TRUE(cache.Take(13, FolderStamp{}));
    EXPECT_TRUE(cache.Take(12, FolderStamp{}));
    EXPECT_FALSE(cache.Take(11, FolderStamp{}));
    OpenListing huge = ListingOf(20);
    huge.names.Add(std::string(ListingCache::kByteLimit + 1, 'h'));
    cache.Keep(std::move(huge), cache.Generation());
    EXPECT_EQ(cache.Size(), 1u);
}

}  // namespace
