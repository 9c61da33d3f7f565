// The system's preferred random generator (BCryptGenRandom); no algorithm
// handle is opened, so nothing needs to be closed.
#include "platform/random.h"

#include "platform/win32/win32_files.h"

#include <bcrypt.h>

#include <algorithm>
#include <cstdint>

namespace vantry::platform {

bool FillRandom(void* buffer, size_t length) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        // One call takes a ULONG count; larger requests go in pieces.
        ULONG piece = ULONG(std::min<size_t>(length, 1u << 30));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        bytes += piece;
        length -= piece;
    }
    return true;
}

}  // namespace vantry::platform
