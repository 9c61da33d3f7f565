#include "host/number_setting.h"

#include <charconv>
#include <string>

#include "log/log.h"
#include "platform/environment.h"

namespace vantry::host {

std::optional<uint64_t> NumberSetting(const char* name, uint64_t minimum, uint64_t maximum) {
    std::optional<std::string> text = platform::GetEnvironmentVariable(name);
    if (!text || text->empty()) return std::nullopt;
    uint64_t value = 0;
    const char* end = text->data() + text->size();
    auto [stop, error] = std::from_chars(text->data(), end, value);
    if (error == std::errc() && stop == end && value >= minimum && value <= maximum) return value;
    log::Log(std::string("setting ") + name + " ignored, not a number in " + std::to_string(minimum) + ".." +
             std::to_string(maximum) + ": " + *text);
    return std::nullopt;
}

bool SwitchSetting(const char* name) {
    const std::optional<std::string> text = platform::GetEnvironmentVariable(name);
    if (!text || text->empty() || *text == "0") return false;
    if (*text == "1") return true;
    log::Log(std::string("setting ") + name + " ignored, not 0 or 1: " + *text);
    return false;
}

}  // namespace vantry::host
