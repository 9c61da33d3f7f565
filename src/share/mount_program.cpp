#include "share/mount_program.h"

#include <algorithm>
#include <string_view>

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
uint32_t RefusalOf(const MountResolution& resolved, const IMountTargets* targets, platform::ItemIdentity* identity) {
    if (resolved.fault == RequestFault::kTooLong) return kMountNameTooLong;
    if (resolved.fault != RequestFault::kNone || !resolved.matched) return kMountAccess;
    // Checked before the handle table is asked: a path that names nothing gets no id.
    MountTarget target = targets != nullptr ? targets->Examine(resolved.localPath, identity) : MountTarget::kMissing;
    if (target == MountTarget::kMissing) return kMountNoEntry;
    return target == MountTarget::kExists ? kMountOk : kMountAccess;
}
}  // namespace

// A MNT reply is at most status, handle length, handle and one flavour count.
constexpr uint32_t kMountReplyBytes = 4 + 4 + nfs::kFileHandleSize + 4;

namespace {
void EncodeMount(net::XdrOutput& output, const MountResult& result) {
    output.WriteUInt32(result.status);
    if (result.status != kMountOk) return;
    if (result.version1) {
        output.WriteBytes(result.handle.bytes, kVersion1HandleBytes);
    } else {
        output.WriteUInt32(nfs::kFileHandleSize);
        output.WriteBytes(result.handle.bytes, nfs::kFileHandleSize);
        output.WriteUInt32(0);  // no authentication flavours
    }
}

void EncodeUnmount(net::XdrOutput&, const UnmountResult&) {}

void EncodeExport(net::XdrOutput& output, const ExportResult& result) {
    static const uint8_t kZeros[3] = {};
    // One group, "*": every client.
    static const uint8_t kAnyGroup[] = {0, 0, 0, 1, 0, 0, 0, 1, '*', 0, 0, 0, 0, 0, 0, 0};
    for (const std::string& path : result.paths) {
        output.WriteUInt32(1);
        const uint32_t length = uint32_t(std::min<size_t>(path.size(), 4096));
        output.WriteUInt32(length);
        output.WriteBytes(path.data(), length);
        output.WriteBytes(kZeros, (4 - length % 4) % 4);
        output.WriteBytes(kAnyGroup, sizeof kAnyGroup);
    }
    output.WriteUInt32(0);
}
}  // namespace

using rpc::Steps;

const rpc::ProcedureRow<MountProgram> MountProgram::kProcedures[6] = {
    {0, "NULL", Steps<rpc::DecodeNoArguments, &MountProgram::Null, rpc::EncodeNoResult>, 0, kInClear},
    {1, "MNT", Steps<ReadMountRequest, &MountProgram::Mount, EncodeMount>, kMountReplyBytes, kInClear},
    {2, "NOIMP", {}},
    {3, "UMNT", Steps<ReadMountRequest, &MountProgram::Unmount, EncodeUnmount>, 0, kInClear},
    {4, "UMNTALL NOIMP", {}},
    {5, "EXPORT", Steps<rpc::DecodeNoArguments, &MountProgram::Export, EncodeExport>},
};

const rpc::ProcedureTable<MountProgram> MountProgram::kTable{MountProgram::kProcedures};

int32_t MountProgram::HandleCall(net::XdrInput& input, net::XdrOutput& output, const rpc::CallInfo& call) {
    Trace("MOUNT ");
    rpc::RpcCall context{input, output, call};
    return rpc::DispatchProcedure(*this, kTable, context);
}

bool MountProgram::ServedInClear(const rpc::CallInfo& call) const {
    const rpc::ProcedureRow<MountProgram>* row = rpc::FindRow(kTable, call.procedure);
    return row != nullptr && (row->flags & kInClear) != 0;
}

MountResult MountProgram::Mount(const MountRequest& request, const rpc::CallInfo& call) {
    Trace(" from %s\n", call.clientAddress);
    std::shared_lock<platform::FairSharedMutex> hold = HoldForCall();
    const MountResolution resolved = ResolveMountRequest(request, exports_);
    Trace("Final local requested path: %s\n", resolved.localPath.c_str());
    MountResult result;
    platform::ItemIdentity identity;
    if (uint32_t refusal = RefusalOf(resolved, targets_.load(), &identity); refusal != kMountOk) {
        result.status = refusal;
        return result;
    }
    const std::optional<nfs::FileHandle> handle = files_.GetFileId(resolved.localPath, identity);
    if (!handle) {
        // No handle can name this path: refuse rather than send one naming another object.
        result.status = kMountServerFault;
        return result;
    }
    result.handle = *handle;
    result.version1 = call.version == 1;
    hold = {};  // the host's hook may call Unshare, which waits for the gate
    Notify(call, resolved.localPath, MountEvent::kMount);
    std::lock_guard list(mountListLock_);
    auto slot = std::find_if(mountList_.begin(), mountList_.end(), [](const auto& s) { return !s.has_value(); });
    if (slot != mountList_.end()) *slot = std::string(call.clientAddress);
    return result;
}

// The event names the path of UMNT's own argument, resolved or not; an
// argument that could not be read as a path (cut, too long, holding a NUL)
// undoes nothing.
UnmountResult MountProgram::Unmount(const MountRequest& request, const rpc::CallInfo& call) {
    const char* client = call.clientAddress;
    MountResolution resolved = [&] {
        const std::shared_lock<platform::FairSharedMutex> hold = HoldForCall();
        return ResolveMountRequest(request, exports_);
    }();
    Trace("Final local requested path: %s\n", resolved.localPath.c_str());
    Trace(" from %s", client);
    if (resolved.fault != RequestFault::kNone) return {};
    {
        std::lock_guard list(mountListLock_);
        auto slot = std::find_if(mountList_.begin(), mountList_.end(),
                                 [&](const auto& s) { return s.has_value() && *s == client; });
        if (slot == mountList_.end()) return {};
        slot->reset();
    }
    Notify(call, resolved.localPath, MountEvent::kUmount);
    return {};
}

ExportResult MountProgram::Export(const rpc::NoArguments&) {
    const std::shared_lock<platform::FairSharedMutex> hold = HoldForCall();
    const IMountTargets* targets = targets_.load();
    ExportResult result;
    for (const auto& [key, local] : exports_.Snapshot()) {
        // Only what MNT would serve is listed: a share outside the root share
        // path has an export entry but lies in no share the NFS service serves.
        if (targets == nullptr || targets->Examine(local) == MountTarget::kRefused) continue;
        // The empty key of the alias "/" is listed as "/", the path a client sends for it.
        result.paths.emplace_back(key.empty() ? kRootExportName : std::string_view(key));
    }
    return result;
}

void MountProgram::Notify(const rpc::CallInfo& call, const std::string& point, MountEvent kind) const {
    if (MountHook hook = hook_.load()) hook(call.clientAddress, point.c_str(), kind, call.callerUnverified);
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
