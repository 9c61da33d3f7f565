/*
 * Checks that the library's certificate fingerprint stays the same while it is loaded and differs
 * after an unload and a new load.
 */
#include <regex>
#include <string>

#include "library_fixture.h"

namespace {
using namespace vantry::test;

// The buffer takes 64 hex digits and the terminator. The last call fills it again, so the text
// returned does not depend on what the refused call left there.
std::string LoadedFingerprint(LibraryApi& api) {
    char buffer[65] = {};
    EXPECT_EQ(api.GetCertFp(buffer, sizeof buffer), 0);
    EXPECT_EQ(api.GetCertFp(buffer, 64), 23) << "64 bytes leave no room for the terminator";
    EXPECT_EQ(api.GetCertFp(buffer, sizeof buffer), 0);
    return buffer;
}

TEST_F(LibraryTest, EveryLoadHasAFingerprintOfItsOwn) {
    std::string first = LoadedFingerprint(api);
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
    EXPECT_EQ(first, LoadedFingerprint(api)) << "the certificate does not change while loaded";
    EXPECT_EQ(api.SetPeerCertFp(nullptr), 0) << "null changes nothing";
    EXPECT_EQ(api.SetPeerCertFp("AB:CD"), 26) << "no fingerprint: refused, never a success that cannot match";
    EXPECT_STREQ(api.GetVantryServerErrorInfo(26),
                 "[SetPeerCertFp]Parameter(fingerprint) is not a SHA-256 fingerprint: 64 hex digits, bare or with a "
                 "colon between every pair");

    // first is a copy, so it can still be compared after the unload.
    api.Unload();
    ASSERT_TRUE(api.Load());
    std::string second = LoadedFingerprint(api);
    EXPECT_EQ(second.size(), 64u);
    EXPECT_NE(first, second);
}

}  // namespace
