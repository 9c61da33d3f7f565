// The namespace rules as the host sets them: one environment variable read
// once when the library is loaded, as the transport bounds are.
#pragma once

#include "nfs/namespace_rules.h"

namespace vantry::host {

// VANTRY_CLASSIC_NAMESPACE: "1" switches the classic behaviour on, unset,
// empty or "0" keeps the default; any other value keeps it and is logged.
nfs::NamespaceRules NamespaceRulesFromEnvironment();

}  // namespace vantry::host
