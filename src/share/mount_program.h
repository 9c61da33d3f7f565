// MOUNT (program 100005): turns an export path into the file handle of the
// tree's root or of a shared item, keeps the list of mounted clients, tells
// the host about mounts and unmounts, and lists the exports.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <vector>

#include "nfs/file_handle_table.h"
#include "rpc/procedure_table.h"
#include "share/export_paths.h"
#include "share/export_table.h"
#include "share/mount_targets.h"

namespace vantry::share {

enum class MountEvent { kUmount = 0, kMount = 1 };
// callerUnverified: the call came in clear while TLS is on.
using MountHook = void (*)(const char* clientAddress, const char* point, MountEvent kind, bool callerUnverified);

constexpr size_t kMountListSlots = 100;

// MNT's answer: the handle of the mounted tree, in the form of the version asked.
struct MountResult {
    uint32_t status = 0;
    nfs::FileHandle handle;
    bool version1 = false;  // the fhandle of 32 bytes, no flavours
};
// UMNT answers an empty body.
struct UnmountResult {
    uint32_t status = 0;
};
// EXPORT's list: each path with the one group "*".
struct ExportResult {
    uint32_t status = 0;
    std::vector<std::string> paths;
};

// The MOUNT program (100005). Its tables (exports, mount list) outlive the
// calls; each call comes in as an rpc::RpcCall. Calls run at once: each
// holds the targets' call gate while it reads the shares, the export table
// has its own lock and the mount list the one below; the host's hook is
// called with none of them held, so it may call Unshare.
class MountProgram final : public rpc::RpcProgram {
public:
    explicit MountProgram(nfs::FileHandleTable& files) : files_(files) {}

    int32_t HandleCall(net::XdrInput& input, net::XdrOutput& output, const rpc::CallInfo& call) override;
    // NULL, MNT and UMNT: what a client that cannot send MOUNT inside TLS needs.
    bool ServedInClear(const rpc::CallInfo& call) const override;

    ExportTable& Exports() { return exports_; }
    // Until it is set, no path can be mounted (every MNT answers MNT3ERR_NOENT).
    void SetTargets(const IMountTargets* targets) { targets_.store(targets); }
    void SetMountHook(MountHook hook) { hook_.store(hook); }
    // Client addresses of MNT calls not yet undone by UMNT.
    size_t MountedCount() const;

    rpc::NoResult Null(const rpc::NoArguments&) { return {}; }
    MountResult Mount(const MountRequest& request, const rpc::CallInfo& call);
    UnmountResult Unmount(const MountRequest& request, const rpc::CallInfo& call);
    ExportResult Export(const rpc::NoArguments&);

private:
    static const rpc::ProcedureRow<MountProgram> kProcedures[6];
    static const rpc::ProcedureTable<MountProgram> kTable;

    // The flag of a row that may be answered in clear (see ServedInClear).
    static constexpr uint32_t kInClear = 1u << 0;

    void Notify(const rpc::CallInfo& call, const std::string& point, MountEvent kind) const;
    std::shared_lock<platform::FairSharedMutex> HoldForCall() const;

    nfs::FileHandleTable& files_;
    ExportTable exports_;
    mutable std::mutex mountListLock_;  // innermost: nothing is called while held
    std::array<std::optional<std::string>, kMountListSlots> mountList_;
    std::atomic<MountHook> hook_{nullptr};
    std::atomic<const IMountTargets*> targets_{nullptr};
};

}  // namespace vantry::share
