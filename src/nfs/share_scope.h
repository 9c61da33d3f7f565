// What the NFS service needs to know about the shares: which share a local
// path lies in. Implemented by the share registry.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/file_services.h"
#include "platform/threads.h"

namespace vantry::nfs {

class IShareScope {
public:
    // True when localPath is the top of a current share (the root local
    // folder or the real path of a shared item) or lies below one; *top is
    // then that top.
    virtual bool ShareTopOf(const std::string& localPath, std::string* top) const = 0;
    // The tops of the current shares that are folders.
    virtual std::vector<std::string> FolderTops() const = 0;
    // True when every child folder "\" name of a folder in the share of top
    // (a name without separators) is named by itself: its path translates to
    // itself and it lies in that share, not in one of its own. A listing asks
    // once per page; false sends it to the check per child.
    virtual bool ChildrenNameThemselves(const std::string& folder, const std::string& top) const = 0;
    // The kept-open top of a share, for a top ShareTopOf gave; none when it
    // cannot be opened (walks from its path then report why). Valid for as
    // long as the caller holds it.
    virtual std::shared_ptr<const platform::ShareTop> OpenedTop(const std::string& top) const = 0;
    // Held by a call for as long as it acts on shared items: taking an item
    // back waits until no call holds it.
    virtual std::shared_lock<platform::FairSharedMutex> HoldForCall() const = 0;

protected:
    ~IShareScope() = default;
};

}  // namespace vantry::nfs
