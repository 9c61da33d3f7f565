// The NFS procedures with the wiring of the library: a fresh temporary folder
// mapped as drive T: is the base folder, the root share "\share" (root local
// folder "T:\share") is mounted as "/export" through the MOUNT program, and the share
// registry translates what the file handle table stores. The procedure
// handler is called directly with XDR-built arguments.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/runtime.h"
#include "net/record_buffers.h"
#include "nfs/nfs_procedures.h"
#include "share/mount_program.h"
#include "share/share_registry.h"
#include "support/nfs_messages.h"
#include "support/nfs_wiring.h"
#include "support/rpc_client.h"
#include "support/temp_drive.h"

namespace vantry::test {

namespace fs = std::filesystem;

enum Procedure : uint32_t {
    kGetAttr = 1, kSetAttr = 2, kLookup = 3, kAccess = 4, kReadLink = 5, kRead = 6, kWrite = 7, kCreate = 8,
    kMkDir = 9, kSymlink = 10, kMkNod = 11, kRemove = 12, kRmDir = 13, kRename = 14, kLink = 15,
    kReadDir = 16, kReadDirPlus = 17, kFsStat = 18, kFsInfo = 19, kPathConf = 20, kCommit = 21,
};

class NfsFixture : public ::testing::Test {
public:
    void SetUp() override {
        drive_.emplace("vantry_nfs_", 'T');
        folder_ = drive_->Folder();
        Wire();
    }
    // The wiring of one load of the library (a new one replaces the old,
    // whose unload removes the root local folder).
    void Wire() {
        wiring_.reset();
        fs::create_directories(folder_ / "share");
        wiring_.emplace(streamLimits, namespaceRules);
        shares().SetBaseFolder("T:\\");
        // An alias of its own, so that MNT of an item's share path reaches the item.
        ASSERT_TRUE(shares().AddRootExport("\\share\\", kAlias));
        shares().SetRootSharePath("\\share\\");
        // As Start does: the root is served under the export's identity.
        files().SetExportRoot(shares().RootVirtualPath(), std::string(kAlias) + "\n\\share\\");
        if (records != nullptr) files().SetRecords(records);
        if (secret) files().SetSecret(*secret);
        rootHandle = Mount(kAlias);
        ASSERT_EQ(rootHandle.size(), 64u);
        cmd().SetTrace(true);
    }
    // The registry removes the root local folder as the library's unload does,
    // while the drive is still mapped.
    void TearDown() override {
        wiring_.reset();
        drive_.reset();
    }

    // Where a wiring records names and the secret of its handles, as Init
    // sets them; none: names end with the wiring, handles with the process.
    nfs::IPlacementRecords* records = nullptr;
    std::optional<security::HandleSecret> secret;

    nfs::FileHandleTable& files() { return wiring_->files; }
    share::ShareRegistry& shares() { return wiring_->shares; }
    nfs::NfsProcedures& cmd() { return wiring_->cmd; }

    // MNT (version 3) of an export path: the handle, or empty when refused.
    Bytes Mount(const std::string& path) {
        net::RecordBuffers mountStream;
        const Bytes arguments = XdrWriter().String(path).bytes;
        std::memcpy(mountStream.InputBuffer(), arguments.data(), arguments.size());
        mountStream.SetInput(0, uint32_t(arguments.size()));
        EXPECT_EQ(wiring_->mount.HandleCall(mountStream, mountStream, rpc::CallInfo{3, 1, "127.0.0.1"}),
                  rpc::kCallHandled);
        XdrReader out(Bytes(mountStream.OutputData(), mountStream.OutputData() + mountStream.OutputLength()));
        if (out.U32() != 0) return {};
        return out.Opaque();
    }
    // Shares a folder or file of drive T: (a path below the drive's folder) as
    // the item `name` below the root, as the Share export does.
    int64_t ShareItem(const std::string& name, const std::string& onDrive) {
        return shares().ShareUtf8(name, "T:\\" + onDrive, "\\share\\" + name, true);
    }
    int64_t UnshareItem(const std::string& name) { return shares().UnshareUtf8("\\share\\" + name, true); }

    static constexpr const char* kTop = "T:\\share";
    static constexpr const char* kAlias = "/export";

    // The system path of a path below the share top ("sub/f.txt", UTF-8 as
    // the client sends it: a narrow path would be read in the code page on
    // Windows).
    fs::path Local(const std::string& relative = "") const {
        const fs::path top = folder_ / "share";
        return relative.empty() ? top : top / fs::path(std::u8string(relative.begin(), relative.end()));
    }
    // The Windows-form path of a path below the share top.
    static std::string Windows(const std::string& relative) {
        std::string path = std::string(kTop) + "\\" + relative;
        for (char& c : path) if (c == '/') c = '\\';
        return path;
    }
    void MakeFile(const std::string& relative, const std::string& content = "") const {
        fs::create_directories(Local(relative).parent_path());
        std::ofstream(Local(relative), std::ios::binary) << content;
    }
    void MakeFolder(const std::string& relative) const { fs::create_directories(Local(relative)); }

    // The identity of what lies at a Windows-form path, read as the server
    // reads it from its share's top; one the server cannot reach (through a
    // link, outside every share) is read with the links on the way followed,
    // for handles a server that followed them could have given. Unknown when
    // nothing is there.
    platform::ItemIdentity IdentityAt(const std::string& windowsPath) {
        std::string local = files().LocalFormOf(windowsPath), top;
        if (!shares().ShareTopOf(local, &top)) top = local;
        platform::ItemRef item;
        platform::ItemIdentity identity;
        if (platform::OpenBeneath(top, local, &item) == platform::WalkResult::kOk && item.GetIdentity(&identity))
            return identity;
        if (platform::OpenBeneath(local, local, &item) == platform::WalkResult::kOk && item.GetIdentity(&identity))
            return identity;
        return {};
    }
    // The 64-byte handle the table gives the object at a Windows-form path.
    Bytes HandleOf(const std::string& windowsPath) {
        const std::optional<nfs::FileHandle> record = files().GetFileId(windowsPath, IdentityAt(windowsPath));
        EXPECT_TRUE(record) << windowsPath;
        return record ? Bytes(record->bytes, record->bytes + 64) : Bytes();
    }
    Bytes HandleBelow(const std::string& relative) { return HandleOf(Windows(relative)); }
    static uint64_t Field64(const Bytes& handle, size_t offset) {
        uint64_t value = 0;
        for (size_t i = 0; i < 8 && offset + i < handle.size(); ++i) value |= uint64_t(handle[offset + i]) << (8 * i);
        return value;
    }
    // The fileid of the identity a handle carries (the file id's high half is 0 here).
    static uint64_t FileIdOf(const Bytes& handle) {
        platform::ItemIdentity identity;
        identity.volume = Field64(handle, nfs::kHandleVolumeOffset);
        identity.fileLow = Field64(handle, nfs::kHandleFileIdOffset);
        return nfs::FileIdOf(identity);
    }

    // Runs one procedure; its reply body is left in `reply`, its trace line in `trace`.
    int32_t Call(uint32_t procedure, const Bytes& arguments) {
        std::copy(arguments.begin(), arguments.end(), stream.InputBuffer());  // no memcpy from an empty vector's null data
        stream.SetInput(0, uint32_t(arguments.size()));
        stream.ResetOutput();
        testing::internal::CaptureStdout();
        int32_t result = cmd().HandleCall(stream, stream, rpc::CallInfo{3, procedure, "127.0.0.1"});
        trace = testing::internal::GetCapturedStdout();
        reply = XdrReader(Bytes(stream.OutputData(), stream.OutputData() + stream.OutputLength()));
        return result;
    }
    // Calls a procedure whose arguments are one handle and maybe more; returns its status.
    uint32_t CallStatus(uint32_t procedure, const Bytes& arguments) {
        EXPECT_EQ(Call(procedure, arguments), rpc::kCallHandled) << trace;
        return reply.U32();
    }
    static XdrWriter WithHandle(const Bytes& handle) {
        XdrWriter w;
        w.Opaque(handle.data(), uint32_t(handle.size()));
        return w;
    }
    static Bytes LookupArgs(const Bytes& folder, const std::string& name) {
        return WithHandle(folder).String(name).bytes;
    }
    // count is READDIR's count or READDIRPLUS's dircount.
    static Bytes ReadDirArgs(const Bytes& folder, uint64_t cookie, uint64_t verifier = 0, bool plus = false,
                             uint32_t count = 4096, uint32_t maxcount = 65536) {
        return ReadDirArguments(folder, cookie, verifier, plus, count, maxcount);
    }

    struct Lookup {
        uint32_t status = 0;
        Bytes handle;
        std::optional<Attributes> child, folder;
    };
    Lookup DoLookup(const Bytes& folder, const std::string& name) {
        Lookup result;
        result.status = CallStatus(kLookup, LookupArgs(folder, name));
        if (result.status == 0) {
            result.handle = reply.Opaque();
            result.child = ReadPostOpAttr(reply);
        }
        result.folder = ReadPostOpAttr(reply);
        EXPECT_EQ(reply.Remaining(), 0u);
        return result;
    }

    using Entry = ListedEntry;
    using Listing = ListingPage;
    Listing DoReadDir(const Bytes& folder, uint64_t cookie, bool plus = false, uint64_t verifier = 0,
                      uint32_t count = 4096, uint32_t maxcount = 65536) {
        Listing listing;
        listing.status =
            CallStatus(plus ? kReadDirPlus : kReadDir, ReadDirArgs(folder, cookie, verifier, plus, count, maxcount));
        ReadListingPage(reply, plus, &listing);
        return listing;
    }
    // Every entry of a folder, page by page.
    std::vector<Entry> ListAll(const Bytes& folder, bool plus = false) {
        std::vector<Entry> all;
        uint64_t cookie = 0;
        for (int page = 0; page < 1000; ++page) {
            Listing listing = DoReadDir(folder, cookie, plus);
            EXPECT_EQ(listing.status, 0u);
            all.insert(all.end(), listing.entries.begin(), listing.entries.end());
            if (listing.eof || listing.entries.empty()) break;
            cookie = listing.entries.back().cookie;
        }
        return all;
    }

    std::optional<Attributes> GetAttr(const Bytes& handle) {
        if (CallStatus(kGetAttr, WithHandle(handle).bytes) != 0) return std::nullopt;
        return ReadFattr3(reply);
    }

    // A handle never issued: the root handle with another file id in it.
    Bytes HandleWithId(uint64_t fileLow) const {
        Bytes handle = rootHandle;
        for (size_t i = 0; i < 8; ++i) handle[nfs::kHandleFileIdOffset + i] = uint8_t(fileLow >> (8 * i));
        return handle;
    }

    std::optional<TempDrive> drive_;
    fs::path folder_;
    nfs::OpenStreamLimits streamLimits;  // set before SetUp to wire other limits
    nfs::NamespaceRules namespaceRules;  // the same for the namespace rules
    std::optional<NfsWiring> wiring_;
    net::RecordBuffers stream;
    XdrReader reply{{}};
    std::string trace;
    Bytes rootHandle;
};

}  // namespace vantry::test
