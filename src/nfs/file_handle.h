// The NFS file handle: it names an object by its identity (volume and file
// id), never by a path, and carries a keyed check value over the whole
// identity, its guard included, so that a client cannot make one up and an
// object that took over a reused file id is told apart. The key is the
// installation's secret where one is kept, else drawn once per load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/file_services.h"
#include "security/handle_mac.h"

namespace vantry::nfs {

constexpr size_t kFileHandleSize = 64;
// Byte 0: the layout; bytes 1 to 3 zero.
constexpr uint8_t kHandleLayout = 1;
constexpr size_t kHandleVolumeOffset = 4;    // the volume, unsigned 64-bit little-endian
constexpr size_t kHandleFileIdOffset = 12;   // the low half of the file id, the same
constexpr size_t kHandleReservedOffset = 20; // 4 bytes kept zero
constexpr size_t kHandleCheckOffset = 24;    // the check value, 8 bytes
// What a handle carries; zeros follow up to 64 bytes. 32 bytes also fit
// MOUNT version 1's fhandle.
constexpr size_t kIssuedHandleBytes = 32;

// A handle as it goes on the wire.
struct FileHandle {
    uint8_t bytes[kFileHandleSize] = {};
    friend bool operator==(const FileHandle&, const FileHandle&) = default;
};

// What a received handle says before it is checked against an object.
struct HandleFields {
    uint64_t volume = 0;
    uint64_t fileLow = 0;
    uint64_t check = 0;
};

// The fields of handle bytes as received; none when the layout is unknown,
// fewer than kIssuedHandleBytes or more than kFileHandleSize bytes were
// sent, or anything but zeros lies where zeros belong.
std::optional<HandleFields> ReadHandleFields(const uint8_t* bytes, size_t length);

// The fileid attribute of an identity: the same for every name of the
// object and in every load; never 0. Within one volume two objects never
// share one (a bijection of the file id, keyed by the volume); across
// volumes the keyed mix keeps them apart but for a chance of 2^-64 a pair.
uint64_t FileIdOf(const platform::ItemIdentity& identity);
// The 64-bit key the handle table files an identity's names under: made of
// what a handle carries (volume and low file id), so a handle finds them;
// within a volume a bijection of the file id.
uint64_t IdentityKeyOf(uint64_t volume, uint64_t fileLow);

// Makes and checks handles under one secret.
class HandleSeal {
public:
    // Under a secret drawn now: its handles end with the process.
    HandleSeal();
    // Under a kept secret: its handles are valid wherever the secret is.
    explicit HandleSeal(const security::HandleSecret& secret);

    FileHandle Make(const platform::ItemIdentity& identity) const;
    // Whether handle fields were made for exactly this identity (guard included).
    bool Matches(const HandleFields& fields, const platform::ItemIdentity& identity) const;

private:
    uint64_t CheckOf(const platform::ItemIdentity& identity) const;
    std::shared_ptr<const security::HandleMac> mac_;
};

}  // namespace vantry::nfs
