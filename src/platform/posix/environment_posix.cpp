#include "platform/environment.h"

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "platform/drive_paths.h"

namespace vantry::platform {

std::optional<std::string> GetEnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

TimeOfDay LocalTimeOfDay() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return TimeOfDay{local.tm_hour, local.tm_min, local.tm_sec};
}

int64_t SystemTimeMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t MonotonicMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::optional<std::string> FormatLocalTime(int64_t secondsSinceEpoch, const char* format) {
    std::time_t seconds = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) return std::nullopt;
    char text[128];
    size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

std::string ApplicationDataFolder() {
    auto nonEmpty = [](const char* name) -> std::optional<std::string> {
        std::optional<std::string> value = GetEnvironmentVariable(name);
        if (!value || value->empty()) return std::nullopt;
        return value;
    };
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
