// The clocks and local-time formatting of environment.h: the C++ and C
// run-times give them on both systems; only the thread-safe local-time
// conversion is spelled differently.
#include <chrono>
#include <ctime>

#include "platform/environment.h"

namespace vantry::platform {

namespace {

bool ToLocalTime(std::time_t seconds, std::tm* local) {
#ifdef _WIN32
    return localtime_s(local, &seconds) == 0;
#else
    return localtime_r(&seconds, local) != nullptr;
#endif
}

}  // namespace

TimeOfDay LocalTimeOfDay() {
    std::tm local{};
    ToLocalTime(std::time(nullptr), &local);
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
    std::tm local{};
    if (!ToLocalTime(static_cast<std::time_t>(secondsSinceEpoch), &local)) return std::nullopt;
    char text[128];
    size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

}  // namespace vantry::platform
