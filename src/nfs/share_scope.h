// What the NFS service needs to know about the shares: which share a local
// path lies in. Implemented by the share registry.
#pragma once

#include <string>

namespace vantry::nfs {

class IShareScope {
public:
    // True when localPath is the top of a current share (the root local
    // folder or the real path of a shared item) or lies below one; *top is
    // then that top.
    virtual bool ShareTopOf(const std::string& localPath, std::string* top) const = 0;

protected:
    ~IShareScope() = default;
};

}  // namespace vantry::nfs
