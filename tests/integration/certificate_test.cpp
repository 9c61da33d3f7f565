#include <regex>
#include <string>

#include "library_fixture.h"

namespace {
using namespace vantry::test;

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
    EXPECT_EQ(api.SetPeerCertFp(nullptr), 0);
    EXPECT_EQ(api.SetPeerCertFp("AB:CD"), 0);

    api.Unload();
    ASSERT_TRUE(api.Load());
    std::string second = LoadedFingerprint(api);
    EXPECT_EQ(second.size(), 64u);
    EXPECT_NE(first, second);
}

}  // namespace
