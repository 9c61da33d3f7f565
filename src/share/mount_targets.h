// What MNT asks before it hands out a handle: whether anything lies at the
// path a request resolved to, and which object it is. The share registry answers.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/file_services.h"
#include "platform/threads.h"

namespace vantry::share {

enum class MountTarget {
    kExists,   // an object inside a current share
    kMissing,  // nothing there
    kRefused,  // in no current share, or reached only through a link
};

class IMountTargets {
public:
    // *identity, when given, receives the identity of what kExists found
    // (read from the item the walk opened).
    virtual MountTarget Examine(const std::string& resolvedPath, platform::ItemIdentity* identity = nullptr) const = 0;
    // The call gate a MOUNT call holds while it reads the shares; none
    // where nothing takes shares back.
    virtual std::shared_lock<platform::FairSharedMutex> HoldForCall() const { return {}; }

protected:
    ~IMountTargets() = default;
};

}  // namespace vantry::share
