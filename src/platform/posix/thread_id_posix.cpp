/*
 * Asks the kernel directly for the calling thread's id.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/threads.h"

namespace vantry::platform {

uint64_t CurrentThreadId() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

}  // namespace vantry::platform
