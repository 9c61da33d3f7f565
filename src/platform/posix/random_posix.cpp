/*
 * Fills the buffer from getrandom in a loop, since a call may be interrupted by a signal or give
 * fewer bytes than asked.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace vantry::platform {

bool FillRandom(void* buffer, size_t length) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        ssize_t got = getrandom(bytes, length, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += got;
        length -= size_t(got);
    }
    return true;
}

}  // namespace vantry::platform
