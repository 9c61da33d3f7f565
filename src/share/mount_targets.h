// What MNT asks before it hands out a handle: whether anything lies at the
// path a request resolved to. The share registry answers.
#pragma once

#include <string>

namespace vantry::share {

enum class MountTarget {
    kExists,   // an object inside a current share
    kMissing,  // nothing there
    kRefused,  // in no current share, or reached only through a link
};

class IMountTargets {
public:
    virtual MountTarget Examine(const std::string& resolvedPath) const = 0;

protected:
    ~IMountTargets() = default;
};

}  // namespace vantry::share
