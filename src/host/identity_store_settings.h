// The identity store's settings as the host sets them: the folder in the
// application-data folder, and the bound VANTRY_IDENTITY_RECORDS read from
// the environment (unset or unusable: the default; an unusable one is
// logged), when the store is opened.
#pragma once

#include "store/identity_store.h"

namespace vantry::host {

store::StoreSettings IdentityStoreSettingsFromEnvironment();

}  // namespace vantry::host
