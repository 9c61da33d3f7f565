// The checks both back ends make before any rename.
#include "platform/crt_outcome.h"
#include "platform/file_services.h"

namespace vantry::platform {

bool ItemRef::RenameEndsAllowed(const ItemRef& target) const {
    if (!Valid() || !target.Valid()) return Fail(kCrtNoEntry);
    if (isTop_ || target.isTop_) return Fail(kCrtAccessDenied);
    return true;
}

}  // namespace vantry::platform
