// One setting of the environment that is a decimal number within bounds, or
// a switch, as every number and switch the host sets through the environment
// is read.
#pragma once

#include <cstdint>
#include <optional>

namespace vantry::host {

// The value of the variable in minimum..maximum, or none (logged when it is
// set but not a decimal number in that range).
std::optional<uint64_t> NumberSetting(const char* name, uint64_t minimum, uint64_t maximum);

// Whether the switch is on: "1" is on; unset, empty or "0" off; any other
// value off and logged.
bool SwitchSetting(const char* name);

}  // namespace vantry::host
