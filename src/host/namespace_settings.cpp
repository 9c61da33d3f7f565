#include "host/namespace_settings.h"

#include "host/number_setting.h"

namespace vantry::host {

nfs::NamespaceRules NamespaceRulesFromEnvironment() {
    nfs::NamespaceRules rules;
    rules.classic = SwitchSetting("VANTRY_CLASSIC_NAMESPACE");
    return rules;
}

}  // namespace vantry::host
