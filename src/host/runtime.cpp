#include "host/runtime.h"

#include <optional>

#include "nfs/nfs_program.h"

namespace vantry::host {

namespace {
std::optional<Runtime> gRuntime;

}  // namespace

Runtime::Runtime()
    : nfs([this](nfs::OwnerIds owner) -> std::unique_ptr<rpc::CVRXRemoteCmd> {
          return std::make_unique<nfs::CVRXCmd>(nfs::NfsContext{files, shareScope}, owner);
      }) {
    files.SetTranslator(&shares);
    if (sslEnabled)
        for (net::CVRXListener& listener : listeners) listener.SetTls(&tls);
    mount.SetTargets(&shares);
}

// The connections end with their set (declared after everything they use
// but the listeners), unless the process is exiting: see KeptAtProcessExit.
Runtime::~Runtime() {
    for (net::CVRXListener& listener : listeners) listener.Close();
}

Runtime& TheRuntime() { return *gRuntime; }

void LoadRuntime() {
    if (!gRuntime) gRuntime.emplace();
}

void UnloadRuntime() { gRuntime.reset(); }

}  // namespace vantry::host
