// The dispatcher as a running server wires it, for the fuzz targets that
// hand it records: PORTMAP, NFS and MOUNT in their slots over a small tree in
// a temporary folder mapped as drive T:.
//
// Handles in an input carry the marker kHandleMarker where a handle of this
// load carries its load value; the marker is replaced before the call, so
// seeds made by another process (and mutations of their ids) reach real
// items. The tree and the wiring are made afresh for every input, so that an
// input does the same whatever ran before it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nfs/nfs_program.h"
#include "platform/file_services.h"
#include "rpc/portmap_program.h"
#include "rpc/rpc_server.h"
#include "support/nfs_wiring.h"

namespace vantry::fuzz {

namespace fs = std::filesystem;

inline constexpr uint8_t kHandleMarker[8] = {'V', 'A', 'N', 'T', 'R', 'Y', 'F', 'Z'};
inline constexpr uint32_t kHandleIdBytes = 4;

// The version check of NfsProgram in front of the wiring's procedures.
class Procedures final : public rpc::RpcProgram {
public:
    explicit Procedures(rpc::RpcProgram& procedures) : procedures_(procedures) {}
    int32_t HandleCall(net::XdrInput& input, net::XdrOutput& output, const rpc::CallInfo& call) override {
        return procedures_.HandleCall(input, output, call);
    }
    void SetTrace(bool on) override { procedures_.SetTrace(on); }

private:
    rpc::RpcProgram& procedures_;
};

// A load of the library as Start leaves it: the three programs in their slots.
struct Wiring {
    Wiring() : nfs([this](nfs::OwnerIds) { return std::make_unique<Procedures>(objects.cmd); }) {
        objects.shares.SetBaseFolder("T:\\");
        objects.shares.AddRootExport("\\share\\", "/export");
        objects.shares.SetRootSharePath("\\share\\");
        objects.shares.ShareUtf8("item", "T:\\outside\\item.txt", "\\share\\item", true);
        portmap.SetPort(100000, 111);
        portmap.SetPort(100003, 52049);
        portmap.SetPort(100005, 51058);
        server.SetProgram(0, &portmap);
        server.SetProgram(3, &nfs);
        server.SetProgram(5, &objects.mount);
        for (uint32_t slot : {0u, 3u, 5u}) server.Program(slot)->SetTrace(false);
        // The handles the seeds name by number: the root, then the items below.
        for (const char* path : {"T:\\share", "T:\\share\\a.txt", "T:\\share\\sub", "T:\\share\\sub\\b.txt",
                                 "T:\\share\\link", "T:\\share\\empty"}) {
            platform::ItemRef item;
            platform::ItemIdentity identity;
            if (platform::OpenBeneath("T:\\share", path, &item) == platform::WalkResult::kOk)
                (void)item.GetIdentity(&identity);
            const std::optional<nfs::FileHandle> handle = objects.files.GetFileId(path, identity);
            handles.push_back(handle ? *handle : nfs::FileHandle{});
        }
    }
    test::NfsWiring objects;
    nfs::NfsProgram nfs;
    rpc::PortmapProgram portmap;
    rpc::RpcServer server;
    std::vector<nfs::FileHandle> handles;
};

inline void MakeTree(const fs::path& drive) {
    std::error_code ignored;
    fs::remove_all(drive / "share", ignored);
    fs::remove_all(drive / "outside", ignored);
    fs::create_directories(drive / "share" / "sub");
    fs::create_directories(drive / "share" / "empty");
    fs::create_directories(drive / "outside");
    std::ofstream(drive / "share" / "a.txt") << "the first file\n";
    std::ofstream(drive / "share" / "sub" / "b.txt") << std::string(5000, 'b');
    std::ofstream(drive / "outside" / "item.txt") << "shared on its own\n";
    fs::create_symlink("a.txt", drive / "share" / "link", ignored);
}

// A folder of this process for drive T:, removed at exit.
inline fs::path TemporaryDrive() {
    fs::path folder = fs::temp_directory_path() / ("vantry_fuzz_drive_" + std::to_string(::getpid()));
    fs::create_directories(folder);
    ::setenv("VANTRY_DRIVES", ("T=" + folder.string()).c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(fs::temp_directory_path() / ("vantry_fuzz_drive_" + std::to_string(::getpid())), ignored);
    });
    return folder;
}

// A seed names a handle by its number in bytes 0 to 3 with the marker after
// it; each such place becomes that handle of this load (its 32 bytes), so
// the seeds reach the objects whatever the handles' check values are.
inline void PlaceHandles(uint8_t* record, uint32_t length, const std::vector<nfs::FileHandle>& handles) {
    constexpr uint32_t kHandleBytes = 32;
    for (uint32_t i = kHandleIdBytes; i + sizeof kHandleMarker <= length; ++i) {
        if (std::memcmp(record + i, kHandleMarker, sizeof kHandleMarker) != 0) continue;
        const uint32_t start = i - kHandleIdBytes;
        uint32_t id = 0;
        for (uint32_t b = 0; b < kHandleIdBytes; ++b) id |= uint32_t(record[start + b]) << (8 * b);
        if (id < handles.size() && start + kHandleBytes <= length) {
            std::memcpy(record + start, handles[id].bytes, kHandleBytes);
            i = start + kHandleBytes - 1;
        }
    }
}

}  // namespace vantry::fuzz
