/*
 * A thread-local pointer carries the call's gate to DiskWait without a parameter passed down.
 */
#include "nfs/disk_waits.h"

namespace vantry::nfs {

namespace {
thread_local platform::FairSharedMutex* tGateOfCall = nullptr;
}  // namespace

CallGateOfThread::CallGateOfThread(platform::FairSharedMutex* gate) : before_(tGateOfCall) { tGateOfCall = gate; }

// Puts back the outer gate, so nested scopes must end innermost first.
CallGateOfThread::~CallGateOfThread() { tGateOfCall = before_; }

DiskWait::DiskWait() : gate_(tGateOfCall) {
    if (gate_ != nullptr) token_ = gate_->BeginLongWait();
}

DiskWait::~DiskWait() {
    if (gate_ != nullptr) gate_->EndLongWait(token_);
}

}  // namespace vantry::nfs
