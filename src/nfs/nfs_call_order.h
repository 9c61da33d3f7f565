// Which calls of one connection an NFS version 3 call waits for: those sent
// before it that name one of the same file handles, so that what a client
// sends back to back on one object (WRITE then COMMIT, CREATE then LOOKUP of
// the name in that folder, REMOVE then CREATE) keeps its order, while calls
// on other objects run beside it. Each row names its order; only the handles
// at the start of the arguments are read, with the argument readers.
#pragma once

#include <cstdint>

#include "net/call_order.h"
#include "net/record_buffers.h"

namespace vantry::nfs {

// Keyed by the first file handle of the arguments: the object, or the folder
// for the calls that change names in it.
net::CallOrder OrderByFirstHandle(net::XdrInput& arguments);
// RENAME: by the folders of both of its diropargs3.
net::CallOrder OrderByBothFolders(net::XdrInput& arguments);
// LINK: by the file and the folder the link goes into.
net::CallOrder OrderByFileAndFolder(net::XdrInput& arguments);
// NULL touches nothing.
inline net::CallOrder OrderFree(net::XdrInput&) { return net::CallOrder::Free(); }

// The order of a call by its row. Arguments that cannot be read, and
// procedures not offered, wait for everything (they are answered at once).
net::CallOrder NfsCallOrder(uint32_t procedure, net::XdrInput& arguments);

}  // namespace vantry::nfs
