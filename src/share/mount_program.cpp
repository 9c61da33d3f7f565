#include "share/mount_program.h"

#include <algorithm>
#include <string_view>

#include "share/export_paths.h"

namespace vantry::share {

namespace {
constexpr uint32_t kMountOk = 0;
constexpr uint32_t kMountNoEntry = 2;          // MNT3ERR_NOENT
constexpr uint32_t kMountAccess = 13;          // MNT3ERR_ACCES
constexpr uint32_t kMountNameTooLong = 63;     // MNT3ERR_NAMETOOLONG
constexpr uint32_t kMountServerFault = 10006;  // MNT3ERR_SERVERFAULT
constexpr uint32_t kVersion1HandleBytes = 32;
constexpr std::string_view kRootExportName = "/";

// The status of a request that cannot be mounted; kMountOk when it can.
uint32_t RefusalOf(const MountResolution& resolved, const IMountTargets* targets) {
    if (resolved.fault == RequestFault::kTooLong) return kMountNameTooLong;
    if (resolved.fault != RequestFault::kNone || !resolved.matched) return kMountAccess;
    // Checked before the handle table is asked: a path that names nothing gets no id.
    MountTarget target = targets != nullptr ? targets->Examine(resolved.localPath) : MountTarget::kMissing;
    if (target == MountTarget::kMissing) return kMountNoEntry;
    return target == MountTarget::kExists ? kMountOk : kMountAccess;
}
}  // namespace

// A MNT reply is at most status, handle length, handle and one flavour count.
constexpr uint32_t kMountReplyBytes = 4 + 4 + nfs::kFileHandleSize + 4;

const rpc::ProcedureRow<MountProgram> MountProgram::kProcedures[6] = {
    {0, "NULL", &MountProgram::Null},
    {1, "MNT", &MountProgram::Mount, kMountReplyBytes},
    {2, "NOIMP", nullptr},
    {3, "UMNT", &MountProgram::Unmount},
    {4, "UMNTALL NOIMP", nullptr},
    {5, "EXPORT", &MountProgram::Export},
};

const rpc::ProcedureTable<MountProgram> MountProgram::kTable{MountProgram::kProcedures};

int32_t MountProgram::HandleCall(net::XdrInput& input, net::XdrOutput& output, const rpc::CallInfo& call) {
    Trace("MOUNT ");
    rpc::RpcCall context{input, output, call};
    return rpc::DispatchProcedure(*this, kTable, context);
}

uint32_t MountProgram::Mount(rpc::RpcCall& call) {
    net::XdrOutput& output = call.output;
    Trace(" from %s\n", call.info.clientAddress);
    std::shared_lock<platform::FairSharedMutex> hold = HoldForCall();
    MountResolution resolved = ResolveMountPath(call.input, exports_);
    Trace("Final local requested path: %s\n", resolved.localPath.c_str());
    if (uint32_t refusal = RefusalOf(resolved, targets_.load()); refusal != kMountOk) {
        output.WriteUInt32(refusal);
        return refusal;
    }
    const std::optional<nfs::FileHandle> handle = files_.GetFileId(resolved.localPath);
    if (!handle) {
        // No handle can name this path: refuse rather than send one naming another object.
        output.WriteUInt32(kMountServerFault);
        return kMountServerFault;
    }
    output.WriteUInt32(kMountOk);
    if (call.info.version == 1) {
        output.WriteBytes(handle->bytes, kVersion1HandleBytes);
    } else {
        output.WriteUInt32(nfs::kFileHandleSize);
        output.WriteBytes(handle->bytes, nfs::kFileHandleSize);
        output.WriteUInt32(0);  // no authentication flavours
    }
    hold = {};  // the host's hook may call Unshare, which waits for the gate
    Notify(call.info.clientAddress, resolved.localPath, MountEvent::kMount);
    std::lock_guard list(mountListLock_);
    auto slot = std::find_if(mountList_.begin(), mountList_.end(), [](const auto& s) { return !s.has_value(); });
    if (slot != mountList_.end()) *slot = std::string(call.info.clientAddress);
    return kMountOk;
}

// The event names the path of UMNT's own argument, resolved or not; an
// argument that could not be read as a path (cut, too long, holding a NUL)
// undoes nothing.
uint32_t MountProgram::Unmount(rpc::RpcCall& call) {
    const char* client = call.info.clientAddress;
    MountResolution resolved = [&] {
        const std::shared_lock<platform::FairSharedMutex> hold = HoldForCall();
        return ResolveMountPath(call.input, exports_);
    }();
    Trace("Final local requested path: %s\n", resolved.localPath.c_str());
    Trace(" from %s", client);
    if (resolved.fault != RequestFault::kNone) return 0;
    {
        std::lock_guard list(mountListLock_);
        auto slot = std::find_if(mountList_.begin(), mountList_.end(),
                                 [&](const auto& s) { return s.has_value() && *s == client; });
        if (slot == mountList_.end()) return 0;
        slot->reset();
    }
    Notify(client, resolved.localPath, MountEvent::kUmount);
    return 0;
}

uint32_t MountProgram::Export(rpc::RpcCall& call) {
    net::XdrOutput& output = call.output;
    const std::shared_lock<platform::FairSharedMutex> hold = HoldForCall();
    const IMountTargets* targets = targets_.load();
    for (const auto& [key, local] : exports_.Snapshot()) {
        // Only what MNT would serve is listed: a share outside the root share
        // path has an export entry but lies in no share the NFS service serves.
        if (targets == nullptr || targets->Examine(local) == MountTarget::kRefused) continue;
        // The empty key of the alias "/" is listed as "/", the path a client sends for it.
        const std::string_view listed = key.empty() ? kRootExportName : std::string_view(key);
        output.WriteUInt32(1);
        uint32_t length = uint32_t(std::min<size_t>(listed.size(), 4096));
        output.WriteUInt32(length);
        output.WriteBytes(listed.data(), length);
        static const uint8_t kZeros[3] = {};
        output.WriteBytes(kZeros, (4 - length % 4) % 4);
        // One group, "*": every client.
        static const uint8_t kAnyGroup[] = {0, 0, 0, 1, 0, 0, 0, 1, '*', 0, 0, 0, 0, 0, 0, 0};
        output.WriteBytes(kAnyGroup, sizeof kAnyGroup);
    }
    output.WriteUInt32(0);
    return 0;
}

void MountProgram::Notify(const char* clientAddress, const std::string& point, MountEvent kind) const {
    if (MountHook hook = hook_.load()) hook(clientAddress, point.c_str(), kind);
}

std::shared_lock<platform::FairSharedMutex> MountProgram::HoldForCall() const {
    const IMountTargets* targets = targets_.load();
    return targets != nullptr ? targets->HoldForCall() : std::shared_lock<platform::FairSharedMutex>();
}

size_t MountProgram::MountedCount() const {
    std::lock_guard list(mountListLock_);
    return size_t(std::count_if(mountList_.begin(), mountList_.end(), [](const auto& s) { return s.has_value(); }));
}

}  // namespace vantry::share
