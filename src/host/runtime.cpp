#include "host/runtime.h"

#include <optional>

#include "nfs/nfs_procedures.h"

namespace vantry::host {

namespace {
std::optional<Runtime> gRuntime;

}  // namespace

Runtime::Runtime()
    : nfs([this](nfs::OwnerIds owner) -> std::unique_ptr<rpc::RpcProgram> {
          return std::make_unique<nfs::NfsProcedures>(nfs::NfsContext{files, shareScope}, owner,
                                                       nfs::OpenStreamLimits{}, namespaceRules);
      }) {
    files.SetTranslator(&shares);
    if (sslEnabled)
        for (net::Listener& listener : listeners) listener.SetTls(&tls);
    mount.SetTargets(&shares);
}

// The connections end with their set (declared after everything they use
// but the listeners), unless the process is exiting: see KeptAtProcessExit.
Runtime::~Runtime() {
    for (net::Listener& listener : listeners) listener.Close();
}

Runtime& TheRuntime() { return *gRuntime; }

void LoadRuntime() {
    if (!gRuntime) gRuntime.emplace();
}

void UnloadRuntime() { gRuntime.reset(); }

}  // namespace vantry::host
