// Decoding of the NFS version 3 argument records. Every reader throws
// DecodeFailure when the call ends before the item it reads does; an
// opaque's declared length is checked against the bytes left in the call
// before anything is allocated.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nfs/file_handle_table.h"
#include "rpc/rpc_program.h"

namespace vantry::nfs {

// Thrown by the argument readers when the call ends before an argument does.
struct DecodeFailure {};

// nfsstat3 values the procedures use.
enum NfsStatus : uint32_t {
    kNfsOk = 0,
    kNfsErrPerm = 1,
    kNfsErrNoEnt = 2,
    kNfsErrIo = 5,
    kNfsErrAccess = 13,
    kNfsErrExist = 17,
    kNfsErrXDev = 18,
    kNfsErrNotDir = 20,
    kNfsErrIsDir = 21,
    kNfsErrInval = 22,
    kNfsErrFBig = 27,
    kNfsErrNoSpc = 28,
    kNfsErrRoFs = 30,
    kNfsErrMLink = 31,
    kNfsErrNameTooLong = 63,
    kNfsErrNotEmpty = 66,
    kNfsErrDQuot = 69,
    kNfsErrStale = 70,
    kNfsErrBadHandle = 10001,
    kNfsErrNotSync = 10002,
    kNfsErrNotSupp = 10004,
    kNfsErrTooSmall = 10005,
    kNfsErrServerFault = 10006,
};

// Longest filename3 a procedure accepts, in UTF-16 units of its UTF-8 text:
// what Windows counts, so a name of 255 non-ASCII letters is accepted whole.
// A file system with a byte limit (most POSIX ones: 255 bytes) refuses a
// longer name itself, and the error mapping answers NAMETOOLONG.
constexpr size_t kMaxNameUnits = 255;

// An XDR opaque: one variable-length item (handle, name, path) as received.
class XdrOpaque {
public:
    virtual ~XdrOpaque() = default;
    // Discards the old content; n zero bytes, length n.
    virtual void Resize(uint32_t n);
    uint32_t Length() const { return length_; }
    const uint8_t* Data() const { return bytes_.data(); }
    uint8_t* Data() { return bytes_.data(); }

protected:
    std::vector<uint8_t> bytes_;
    uint32_t length_ = 0;
};

// An nfs_fh3; 64 zero bytes until one is read.
class NfsFh3 : public XdrOpaque {
public:
    NfsFh3() { Resize(kFileHandleSize); }
};

// A text item (filename3, nfspath3): one zero byte is kept after the
// received bytes, so the content also reads as a terminated text.
class Filename3 : public XdrOpaque {
public:
    void Resize(uint32_t n) override;
    // All received bytes, embedded NUL bytes included.
    std::string_view Text() const { return {reinterpret_cast<const char*>(bytes_.data()), length_}; }
};

class NfsPath3 : public Filename3 {};

uint32_t ReadUInt32(net::XdrInput& input);
uint64_t ReadUInt64(net::XdrInput& input);

// Length, bytes, padding to a multiple of four.
void ReadOpaque(net::XdrInput& input, XdrOpaque* data);

struct SetTime {
    enum Mode : uint32_t { kDontChange = 0, kServerTime = 1, kClientTime = 2 };
    uint32_t mode = kDontChange;
    uint32_t seconds = 0;
    uint32_t nseconds = 0;
};

struct Sattr3 {
    bool setMode = false;
    uint32_t mode = 0;
    bool setUid = false;
    uint32_t uid = 0;
    bool setGid = false;
    uint32_t gid = 0;
    bool setSize = false;
    uint64_t size = 0;
    SetTime atime;
    SetTime mtime;
};

// Any discriminant other than 1 (other than 1 or 2 for times) means "not set".
Sattr3 ReadSattr3(net::XdrInput& input);

// sattrguard3: when checked, the ctime the client expects the object to have.
struct SattrGuard {
    bool check = false;
    uint32_t seconds = 0;
    uint32_t nseconds = 0;
};
SattrGuard ReadSattrGuard(net::XdrInput& input);

// diropargs3: the directory's handle and one name.
struct DirOpArgs {
    NfsFh3 directory;
    Filename3 name;
};
void ReadDirOpArgs(net::XdrInput& input, DirOpArgs* args);

// The one rule for every filename3 a client sends: a single name, so never
// empty and without "/", "\" or NUL (kNfsErrInval), at most kMaxNameUnits
// UTF-16 units (kNfsErrNameTooLong). kNfsOk when it is acceptable.
uint32_t CheckFileName(std::string_view name);

// How many UTF-16 units the UTF-8 text needs: one a character, two for a
// character beyond the Basic Multilingual Plane. Counted from the lead bytes,
// so a text of any length is measured whole; a text that is not valid UTF-8
// is refused later, by the conversion to a path.
size_t Utf16UnitsOfUtf8(std::string_view text);

}  // namespace vantry::nfs
