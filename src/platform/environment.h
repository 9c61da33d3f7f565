// Process environment and clock.
#pragma once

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

}  // namespace vantry::platform
