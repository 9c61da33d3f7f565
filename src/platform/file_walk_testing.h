// Test hooks of the safe walk behind OpenBeneath (file_services.h).
#pragma once

#include <cstdint>

namespace vantry::platform {

// Where the system offers a one-call walk (openat2 on Linux) it is used
// first; this switch makes every walk take the component-by-component
// fallback instead, so that both can be tested on one machine. Back ends
// with one walk ignore it.
void ForceComponentWalkForTesting(bool force);

// Walks from a share top made so far in this process (every OpenBeneath,
// whatever its result), so that tests can count what a call costs.
uint64_t WalkCountForTesting();
// Called by each back end at the start of every walk.
void CountWalk();

}  // namespace vantry::platform
