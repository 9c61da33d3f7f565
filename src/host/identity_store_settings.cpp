#include "host/identity_store_settings.h"

#include "host/number_setting.h"

namespace vantry::host {

store::StoreSettings IdentityStoreSettingsFromEnvironment() {
    store::StoreSettings settings;
    settings.folder = store::StoreFolder();
    // At least a folder's worth; at most what a few GiB of disk hold.
    if (auto v = NumberSetting("VANTRY_IDENTITY_RECORDS", 1000, 100'000'000)) settings.maxRecords = *v;
    return settings;
}

}  // namespace vantry::host
