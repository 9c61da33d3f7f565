/*
 * Recording and returning are one step: Succeed clears the calling thread's earlier error, Fail
 * stores one, LastCrtError reads it.
 */
#include "platform/crt_outcome.h"

#include "platform/file_services.h"

namespace vantry::platform {

namespace {
thread_local int tLastCrtError = kCrtNoError;
}  // namespace

int LastCrtError() { return tLastCrtError; }

bool Succeed() {
    tLastCrtError = kCrtNoError;
    return true;
}

bool Fail(int crtError) {
    tLastCrtError = crtError;
    return false;
}

}  // namespace vantry::platform
