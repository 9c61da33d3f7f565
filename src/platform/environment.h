// Process environment and clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantry::platform {

// The value of an environment variable; none when it is not set.
std::optional<std::string> GetEnvironmentVariable(const char* name);

struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The current local time of day.
TimeOfDay LocalTimeOfDay();

// Milliseconds since 1970-01-01 00:00:00 UTC from the system clock.
int64_t SystemTimeMilliseconds();
// Milliseconds from a clock that never goes back, for deadlines.
int64_t MonotonicMilliseconds();
// The local time of secondsSinceEpoch formatted with strftime's format;
// none when it cannot be converted.
std::optional<std::string> FormatLocalTime(int64_t secondsSinceEpoch, const char* format);

// The user's folder for application data, as a native path: on POSIX the
// APPDATA variable when it is set (a native folder or a drive path), else
// $XDG_CONFIG_HOME, else $HOME/.config; on Windows APPDATA. Empty when none
// of them gives a folder.
std::string ApplicationDataFolder();

}  // namespace vantry::platform
