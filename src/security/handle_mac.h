// The keyed check value of file handles: HMAC-SHA-256 under a 32-byte secret
// (the installation's, so handles outlive the process), cut to 64 bits.
// OpenSSL does the work; the keyed state is made once and copied per value,
// so any number of threads use one authenticator at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vantry::security {

inline constexpr size_t kHandleSecretBytes = 32;
using HandleSecret = std::array<uint8_t, kHandleSecretBytes>;

class HandleMac {
public:
    explicit HandleMac(const HandleSecret& secret);
    ~HandleMac();
    HandleMac(const HandleMac&) = delete;
    HandleMac& operator=(const HandleMac&) = delete;

    // The first 8 bytes of HMAC-SHA-256(secret, data), little-endian; 0 only
    // when OpenSSL fails (no handle then matches a made one by chance: the
    // caller refuses 0 as a check value).
    uint64_t Tag(const uint8_t* data, size_t length) const;

private:
    struct Keyed;
    std::unique_ptr<Keyed> keyed_;
};

}  // namespace vantry::security
