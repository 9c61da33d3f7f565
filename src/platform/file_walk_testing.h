// Test hook of the safe walk behind OpenBeneath (file_services.h). Where the
// system offers a one-call walk (openat2 on Linux) it is used first; this
// switch makes every walk take the component-by-component fallback instead,
// so that both can be tested on one machine. Back ends with one walk ignore it.
#pragma once

namespace vantry::platform {

void ForceComponentWalkForTesting(bool force);

}  // namespace vantry::platform
