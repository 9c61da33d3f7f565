// The NFS argument readers on any bytes: each either reads its record or
// throws DecodeFailure, never reads past the call, and keeps what it read
// within the lengths the protocol allows.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_input.h"
#include "nfs/nfs_arguments.h"

using namespace vantry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte picks the reader and the rest is the record, so an empty input has nothing to
    // pick with. A first byte of 8 gives 8 % 6 = 2, the ReadSattr3 case.
    if (size == 0) return 0;
    static net::RecordBuffers stream;
    fuzz::LoadInput(stream, data + 1, size - 1);
    uint32_t before = stream.Remaining();
    try {
        switch (data[0] % 6) {
            case 0: {
                nfs::NfsFh3 handle;
                nfs::ReadOpaque(stream, &handle);
                VANTRY_FUZZ_CHECK(handle.Length() <= before);
                break;
            }
            case 1: {
                nfs::Filename3 name;
                nfs::ReadOpaque(stream, &name);
                VANTRY_FUZZ_CHECK(name.Text().size() == name.Length());
                uint32_t verdict = nfs::CheckFileName(name.Text());
                if (verdict == nfs::kNfsOk) {
                    // One UTF-16 unit takes at most three bytes of UTF-8 (a four-byte character
                    // counts as two units), hence the factor of 3 on the byte length.
                    VANTRY_FUZZ_CHECK(!name.Text().empty() && name.Length() <= 3 * nfs::kMaxNameUnits &&
                                      nfs::Utf16UnitsOfUtf8(name.Text()) <= nfs::kMaxNameUnits);
                    // The explicit length of 3 keeps the NUL in the searched set; without it the
                    // literal would end before that character.
                    VANTRY_FUZZ_CHECK(name.Text().find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos);
                }
                break;
            }
            case 2: nfs::ReadSattr3(stream); break;
            case 3: nfs::ReadSattrGuard(stream); break;
            case 4: {
                nfs::DirOpArgs args;
                nfs::ReadDirOpArgs(stream, &args);
                break;
            }
            case 5:
                nfs::ReadUInt64(stream);
                nfs::ReadUInt32(stream);
                break;
        }
    } catch (const nfs::DecodeFailure&) {
    }
    // Reached after a full read and after a DecodeFailure alike; an exception of another type
    // escapes and ends the run.
    VANTRY_FUZZ_CHECK(stream.Remaining() <= before);
    return 0;
}
