/*
 * Turns one environment variable into the namespace rules that the runtime passes to its NFS
 * procedure handler.
 */
#include "host/namespace_settings.h"

#include <optional>
#include <string>

#include "log/log.h"
#include "platform/environment.h"

namespace vantry::host {

nfs::NamespaceRules NamespaceRulesFromEnvironment() {
    constexpr const char* kName = "VANTRY_CLASSIC_NAMESPACE";
    nfs::NamespaceRules rules;
    const std::optional<std::string> text = platform::GetEnvironmentVariable(kName);
    if (!text || text->empty() || *text == "0") return rules;
    if (*text == "1") {
        rules.classic = true;
        return rules;
    }
    // The match is exact: "true", "01" or "1 " all end here and keep the defaults.
    log::Log(std::string("setting ") + kName + " ignored, not 0 or 1: " + *text);
    return rules;
}

}  // namespace vantry::host
