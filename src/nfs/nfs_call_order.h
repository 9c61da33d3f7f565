// Which calls of one connection an NFS version 3 call waits for: those sent
// before it that name one of the same file handles, so that what a client
// sends back to back on one object (WRITE then COMMIT, CREATE then LOOKUP of
// the name in that folder, REMOVE then CREATE) keeps its order, while calls
// on other objects run beside it.
#pragma once

#include <cstdint>

#include "net/call_order.h"
#include "net/record_buffers.h"

namespace vantry::nfs {

// Keyed by the first file handle of the arguments (the folder, for the calls
// that change names in it); RENAME also by its second folder, LINK by the
// folder the link goes into. NULL touches nothing; arguments that cannot be
// read, and procedures not offered, wait for everything (they are answered
// at once).
net::CallOrder NfsCallOrder(uint32_t procedure, net::XdrInput& arguments);

}  // namespace vantry::nfs
