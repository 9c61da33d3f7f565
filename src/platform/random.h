// Random bytes from the system's cryptographic source.
#pragma once

#include <cstddef>

namespace vantry::platform {

// Fills `length` bytes; false when the system source cannot give them.
bool FillRandom(void* buffer, size_t length);

}  // namespace vantry::platform
