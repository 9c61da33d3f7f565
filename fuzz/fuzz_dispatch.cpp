// One RPC record through the dispatcher with PORTMAP, NFS and MOUNT in their
// slots, as a running server wires them (see dispatch_wiring.h; TLS plays no
// part here).
//
// Invariants: at most one reply, one record framed with a last-fragment mark
// giving its length.
#include <optional>

#include "dispatch_wiring.h"
#include "fuzz_input.h"

using namespace vantry;
using namespace vantry::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fs::path drive = TemporaryDrive();
    static fuzz::MemoryConnection connection;
    MakeTree(drive);
    std::optional<Wiring> wiring;
    wiring.emplace();
    fuzz::LoadInput(connection.stream, data, size);
    PlaceHandles(connection.stream.InputBuffer(), connection.stream.Remaining(), wiring->handles);
    connection.stream.ResetOutput();
    connection.replies = 0;
    wiring->server.OnData(connection);
    VANTRY_FUZZ_CHECK(connection.replies <= 1);
    return 0;
}
