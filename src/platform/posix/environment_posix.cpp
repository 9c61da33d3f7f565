/*
 * Reads environment variables and derives the per-user settings folder from them: APPDATA first,
 * then XDG_CONFIG_HOME, then .config under HOME. Empty values count as unset, and the result is an
 * empty string when none of them serves.
 */
#include "platform/environment.h"

#include <cstdlib>

#include "platform/drive_paths.h"

namespace vantry::platform {

std::optional<std::string> GetEnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string ApplicationDataFolder() {
    auto nonEmpty = [](const char* name) -> std::optional<std::string> {
        std::optional<std::string> value = GetEnvironmentVariable(name);
        if (!value || value->empty()) return std::nullopt;
        return value;
    };
    // A non-empty APPDATA settles the answer: if its drive path cannot be mapped, the result is
    // empty and the later variables are not tried.
    if (std::optional<std::string> appData = nonEmpty("APPDATA")) {
        if ((*appData)[0] == '/') return *appData;
        // A drive path reaches its folder through the drive mapping.
        return ToNativePath(*appData).value_or(std::string());
    }
    if (std::optional<std::string> config = nonEmpty("XDG_CONFIG_HOME")) {
        if ((*config)[0] == '/') return *config;  // relative values are to be ignored
    }
    if (std::optional<std::string> home = nonEmpty("HOME")) return *home + "/.config";
    return std::string();
}

}  // namespace vantry::platform
