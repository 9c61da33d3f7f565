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

const CVRXOpCmd::Procedure CVRXOpCmd::kProcedures[6] = {
    {"NULL", &CVRXOpCmd::Null}, {"MNT", &CVRXOpCmd::Mount},           {"NOIMP", nullptr},
    {"UMNT", &CVRXOpCmd::Unmount}, {"UMNTALL NOIMP", nullptr},        {"EXPORT", &CVRXOpCmd::Export},
};

int32_t CVRXOpCmd::HandleCall(rpc::IInStream& input, rpc::IVRXOutputBuffer& output, const rpc::CallInfo& call) {
    Trace("MOUNT ");
    if (call.procedure >= std::size(kProcedures)) {
        Trace("NOIMP");
        Trace("\n");
        return rpc::kCallProcUnavail;
    }
    const Procedure& procedure = kProcedures[call.procedure];
    input_ = &input;
    output_ = &output;
    call_ = &call;
    Trace("%s", procedure.traceName);
    int32_t status = rpc::kCallHandled;
    if (procedure.handler != nullptr)
        (this->*procedure.handler)();
    else
        status = rpc::kCallProcUnavail;
    Trace("\n");
    input_ = nullptr;
    output_ = nullptr;
    call_ = nullptr;
    return status;
}

void CVRXOpCmd::Mount() {
    Trace(" from %s\n", call_->clientAddress);
    MountResolution resolved = ResolveMountPath(*input_, exports_);
    Trace("Final local requested path: %s\n", resolved.localPath.c_str());
    if (uint32_t refusal = RefusalOf(resolved, targets_.load()); refusal != kMountOk) {
        output_->WriteUInt32(refusal);
        return;
    }
    const nfs::CFileHandle* handle = files_.GetFileId(resolved.localPath);
    if (handle == nullptr) {
        // No handle can name this path: refuse rather than send one naming another object.
        output_->WriteUInt32(kMountServerFault);
        return;
    }
    output_->WriteUInt32(kMountOk);
    if (call_->version == 1) {
        output_->WriteBytes(handle->bytes, kVersion1HandleBytes);
    } else {
        output_->WriteUInt32(nfs::kFileHandleSize);
        output_->WriteBytes(handle->bytes, nfs::kFileHandleSize);
        output_->WriteUInt32(0);  // no authentication flavours
    }
    Notify(resolved.localPath, MountEvent::kMount);
    auto slot = std::find_if(mountList_.begin(), mountList_.end(), [](const auto& s) { return !s.has_value(); });
    if (slot != mountList_.end()) *slot = std::string(call_->clientAddress);
}

// The event names the path of UMNT's own argument, resolved or not; an
// argument that could not be read as a path (cut, too long, holding a NUL)
// undoes nothing.
void CVRXOpCmd::Unmount() {
    MountResolution resolved = ResolveMountPath(*input_, exports_);
    Trace("Final local requested path: %s\n", resolved.localPath.c_str());
    Trace(" from %s", call_->clientAddress);
    if (resolved.fault != RequestFault::kNone) return;
    auto slot = std::find_if(mountList_.begin(), mountList_.end(),
                             [&](const auto& s) { return s.has_value() && *s == call_->clientAddress; });
    if (slot == mountList_.end()) return;
    Notify(resolved.localPath, MountEvent::kUmount);
    slot->reset();
}

void CVRXOpCmd::Export() {
    const IMountTargets* targets = targets_.load();
    for (const auto& [key, local] : exports_.Snapshot()) {
        // Only what MNT would serve is listed: a share outside the root share
        // path has an export entry but lies in no share the NFS service serves.
        if (targets == nullptr || targets->Examine(local) == MountTarget::kRefused) continue;
        // The empty key of the alias "/" is listed as "/", the path a client sends for it.
        const std::string_view listed = key.empty() ? kRootExportName : std::string_view(key);
        output_->WriteUInt32(1);
        uint32_t length = uint32_t(std::min<size_t>(listed.size(), 4096));
        output_->WriteUInt32(length);
        output_->WriteBytes(listed.data(), length);
        static const uint8_t kZeros[3] = {};
        output_->WriteBytes(kZeros, (4 - length % 4) % 4);
        // One group, "*": every client.
        static const uint8_t kAnyGroup[] = {0, 0, 0, 1, 0, 0, 0, 1, '*', 0, 0, 0, 0, 0, 0, 0};
        output_->WriteBytes(kAnyGroup, sizeof kAnyGroup);
    }
    output_->WriteUInt32(0);
}

void CVRXOpCmd::Notify(const std::string& point, MountEvent kind) const {
    if (MountHook hook = hook_.load()) hook(call_->clientAddress, point.c_str(), kind);
}

size_t CVRXOpCmd::MountedCount() const {
    return size_t(std::count_if(mountList_.begin(), mountList_.end(), [](const auto& s) { return s.has_value(); }));
}

}  // namespace vantry::share
