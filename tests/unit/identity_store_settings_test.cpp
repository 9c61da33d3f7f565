// The identity store's settings as the host gives them: the folder under the
// application-data folder and VANTRY_IDENTITY_RECORDS.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/identity_store_settings.h"
#include "support/environment_variables.h"
#include "support/log_tap.h"
#include "support/temp_folder.h"

namespace vantry::test {
namespace {

// An unset or empty variable gives the default without a log line. Both ends of the range, 1000
// and 100000000, are accepted, while 999 and 100000001 fall back to the default rather than to the
// nearest end. Text that is not wholly a number is refused too, even 5000 with a space after it.
TEST(IdentityStoreSettings, TheBoundComesFromTheEnvironmentWithinItsRangeAndOtherValuesAreLogged) {
    struct Case {
        const char* value;  // null: unset
        uint64_t maxRecords;
        bool logged;
    };
    const Case cases[] = {
        {nullptr, store::kDefaultMaxRecords, false}, {"", store::kDefaultMaxRecords, false},
        {"5000", 5000, false},                       {"1000", 1000, false},
        {"100000000", 100'000'000, false},           {"999", store::kDefaultMaxRecords, true},
        {"100000001", store::kDefaultMaxRecords, true}, {"many", store::kDefaultMaxRecords, true},
        {"5000 ", store::kDefaultMaxRecords, true},
    };
    LogTap tap;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // A line logged by the case before would otherwise satisfy the search below.
        LogTap::Clear();
        if (c.value) SetVariable("VANTRY_IDENTITY_RECORDS", c.value);
        else UnsetVariable("VANTRY_IDENTITY_RECORDS");
        EXPECT_EQ(host::IdentityStoreSettingsFromEnvironment().maxRecords, c.maxRecords);
        // The environment belongs to the whole process, so a value left set would reach later
        // tests.
        UnsetVariable("VANTRY_IDENTITY_RECORDS");
        EXPECT_EQ(LogTap::Find("setting VANTRY_IDENTITY_RECORDS ignored") >= 0, c.logged);
    }
}

TEST(IdentityStoreSettings, TheStoreLiesInItsOwnFolderUnderTheApplicationDataFolder) {
    TempAppData appData;
    appData.MakeCurrent();
    const store::StoreSettings settings = host::IdentityStoreSettingsFromEnvironment();
    // The settings name the folder with a separator at its end, so the comparison below appends an
    // empty part to this path to get one too.
    const std::filesystem::path expected = appData.Path() / "Lumaro" / "handles";
    ASSERT_FALSE(settings.folder.empty());
    // Compared as text: under Wine two names of one folder need not show the same file id.
    EXPECT_EQ(std::filesystem::path(settings.folder).lexically_normal(), (expected / "").lexically_normal());
    // Opening creates the folder and the database, which the last check then looks for.
    auto store = store::IdentityStore::Open(settings);
    ASSERT_TRUE(store);
    EXPECT_TRUE(std::filesystem::exists(expected / store::kStoreFileName));
}

}  // namespace
}  // namespace vantry::test
