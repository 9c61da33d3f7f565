// A call that waits for the disk (a flush of a file) tells the call gate it
// holds, so that a waiting Unshare or Stop does not hold up every other
// client behind that wait: the gate lets new calls past the waiting taker
// while a disk wait it found is in progress (FairSharedMutex::BeginLongWait).
// The taker still waits for the call, so no share is taken from under it.
// Outside a call (the sweeper, the table's destruction) a disk wait tells
// no one.
#pragma once

#include <cstdint>

#include "platform/threads.h"

namespace vantry::nfs {

// The gate this thread's NFS call holds shared, for as long as it lives.
class CallGateOfThread {
public:
    explicit CallGateOfThread(platform::FairSharedMutex* gate);
    ~CallGateOfThread();
    CallGateOfThread(const CallGateOfThread&) = delete;
    CallGateOfThread& operator=(const CallGateOfThread&) = delete;

private:
    platform::FairSharedMutex* before_;
};

// Marks a wait for the disk on the gate of this thread's call, if any.
class DiskWait {
public:
    DiskWait();
    ~DiskWait();
    DiskWait(const DiskWait&) = delete;
    DiskWait& operator=(const DiskWait&) = delete;

private:
    platform::FairSharedMutex* gate_;
    uint64_t token_ = 0;
};

}  // namespace vantry::nfs
