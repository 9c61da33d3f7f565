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
    if (sslEnabled) {
        for (int i = 0; i < kListenerCount; ++i) {
            listeners[i].SetTls(&tls);
            listeners[i].SetStartTls(&tlsProbes[i]);
        }
        // Linux's client sends MNT only in clear: MOUNT's port serves what
        // its program allows in clear, to callers it marks unverified.
        listeners[kMountListener].SetClearOpenings(true);
    }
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
