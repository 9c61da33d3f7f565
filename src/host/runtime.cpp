#include "host/runtime.h"

#include <optional>

namespace vantry::host {

namespace {
std::optional<Runtime> gRuntime;

// The NFS procedure handler is built by a later layer; until then every
// version-3 call is answered PROC_UNAVAIL.
std::unique_ptr<rpc::CVRXRemoteCmd> MakeNfsHandler(nfs::OwnerIds) { return nullptr; }
}  // namespace

Runtime::Runtime() : nfs(MakeNfsHandler) {}

Runtime::~Runtime() {
    for (net::CVRXListener& listener : listeners) listener.Close();
    connections.EndAll();
}

Runtime& TheRuntime() { return *gRuntime; }

void LoadRuntime() {
    if (!gRuntime) gRuntime.emplace();
}

void UnloadRuntime() { gRuntime.reset(); }

}  // namespace vantry::host
