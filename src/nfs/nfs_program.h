// The NFS version 3 procedure handler: a table of the 22 procedures, one
// console trace line per call, and decoding failures turned into GARBAGE_ARGS.
#pragma once

#include <cstdint>

#include "nfs/file_table.h"
#include "nfs/nfs_entry.h"
#include "nfs/share_scope.h"
#include "rpc/remote_cmd.h"

namespace vantry::nfs {

constexpr uint32_t kNfsProcedureCount = 22;

// Thrown by the argument readers when the call ends before an argument does.
struct DecodeFailure {};

// The process-wide objects the procedures work with.
struct NfsContext {
    CFileTable& files;
    const IShareScope& shares;
};

class CVRXCmd final : public rpc::CVRXRemoteCmd {
public:
    CVRXCmd(NfsContext context, OwnerIds owner);

    int32_t HandleCall(rpc::IInStream& input, rpc::IVRXOutputBuffer& output, const rpc::CallInfo& call) override;

private:
    using Handler = uint32_t (CVRXCmd::*)();
    struct Procedure {
        const char* traceName;
        Handler handler;  // none: not offered (PROC_UNAVAIL)
    };
    static const Procedure kProcedures[kNfsProcedureCount];

    uint32_t Null() { return 0; }

    NfsContext context_;
    OwnerIds owner_;
    rpc::IInStream* input_ = nullptr;
    rpc::IVRXOutputBuffer* output_ = nullptr;
    const rpc::CallInfo* call_ = nullptr;
};

// The trace name of an nfsstat3 value; none for 0 and unknown values.
const char* NfsStatusName(uint32_t status);

}  // namespace vantry::nfs
