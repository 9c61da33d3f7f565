// The NFS version 3 procedure handler: a table of the 22 procedures, one
// console trace line per call, and decoding failures turned into GARBAGE_ARGS.
#pragma once

#include <cstdint>

#include "nfs/file_table.h"
#include "nfs/nfs_arguments.h"
#include "nfs/nfs_entry.h"
#include "nfs/nfs_items.h"
#include "nfs/open_streams.h"
#include "nfs/share_scope.h"
#include "rpc/remote_cmd.h"

namespace vantry::nfs {

constexpr uint32_t kNfsProcedureCount = 22;

// The process-wide objects the procedures work with.
struct NfsContext {
    CFileTable& files;
    const IShareScope& shares;
};

class CVRXCmd final : public rpc::CVRXRemoteCmd {
public:
    CVRXCmd(NfsContext context, OwnerIds owner, OpenStreamLimits streamLimits = {});

    // The files unstable writes keep open now.
    size_t OpenStreamCount() const { return streams_.OpenCount(); }

    int32_t HandleCall(rpc::IInStream& input, rpc::IVRXOutputBuffer& output, const rpc::CallInfo& call) override;

private:
    // Each handler reads its arguments from input_, writes the whole reply
    // body to output_ and returns the status it wrote first.
    using Handler = uint32_t (CVRXCmd::*)();
    struct Procedure {
        const char* traceName;
        Handler handler;  // none: not offered (PROC_UNAVAIL)
    };
    static const Procedure kProcedures[kNfsProcedureCount];

    uint32_t Null() { return 0; }
    // Attributes.
    uint32_t GetAttr();
    uint32_t SetAttr();
    uint32_t Access();
    // Lookup and directory reading.
    uint32_t Lookup();
    uint32_t ReadDir() { return ReadDirectory(false); }
    uint32_t ReadDirPlus() { return ReadDirectory(true); }
    uint32_t ReadDirectory(bool plus);
    uint32_t LookupChild(const ResolvedItem& folder, std::string_view name, std::optional<CFileHandle>* handle,
                         PostOpAttr* attributes);
    void WriteDirectoryEntry(const ResolvedItem& folder, const std::string& name, uint64_t cookie, bool plus);
    // Reading and writing.
    uint32_t Read();
    uint32_t Write();
    uint32_t Commit();
    // Forces and closes the open stream of a file, if any.
    void CloseOpenStream(uint32_t fileId);
    // File-system information.
    uint32_t FsStat();
    uint32_t FsInfo();
    uint32_t PathConf();
    uint32_t ReplyWithConstants(void (*writeFields)(rpc::IVRXOutputBuffer&));
    uint32_t ReadFsObject(ResolvedItem* object, PostOpAttr* attributes);
    // Symbolic links.
    uint32_t ReadLink();
    uint32_t Symlink();
    uint32_t CreateLinkIn(const ResolvedItem& folder, std::string_view name, std::string_view target,
                          std::optional<CFileHandle>* handle, PostOpAttr* attributes);
    // Namespace changes.
    uint32_t Create();
    uint32_t MkDir();
    uint32_t MkNod();
    uint32_t Remove();
    uint32_t RmDir();
    uint32_t RemoveName(bool folder);
    uint32_t Rename();
    uint32_t Link();

    NfsContext context_;
    OwnerIds owner_;
    NfsItems items_;
    COpenStreams streams_;
    rpc::IInStream* input_ = nullptr;
    rpc::IVRXOutputBuffer* output_ = nullptr;
    const rpc::CallInfo* call_ = nullptr;
};

// The trace name of an nfsstat3 value; none for 0 and unknown values.
const char* NfsStatusName(uint32_t status);
// The nfsstat3 of a failed file service (platform::LastCrtError); kNfsErrIo
// for anything without a closer status.
uint32_t NfsStatusOfCrtError(int crtError);

}  // namespace vantry::nfs
