// The outcome of a file operation, kept per thread for LastCrtError: both
// back ends record it the same way.
#pragma once

namespace vantry::platform {

bool Succeed();
bool Fail(int crtError);

}  // namespace vantry::platform
