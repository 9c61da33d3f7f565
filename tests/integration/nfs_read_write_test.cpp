// A real NFS client, libnfs, moves file data both ways through the library:
// its C API writes into files of the share and reads them back, and nfs-cp
// copies files out and in; every copy has the checksum of its original.
#include <fcntl.h>
#include <nfsc/libnfs.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "file_content.h"
#include "library_fixture.h"
#include "support/temp_drive.h"

namespace {
using namespace vantry::test;
namespace fs = std::filesystem;

const size_t kSizes[] = {0, 1, 65535, 65536, 65537, 20u << 20};

// Drive T: holds the base folder; the root local folder T:\base\share is
// mounted through the alias "/vantry".
class NfsReadWriteTest : public LibraryTest {
protected:
    void SetUp() override {
        tempDrive.emplace("vantry-nfsrw-", 'T');
        drive = tempDrive->Folder();
        fs::create_directories(drive / "base" / "share");
        LibraryTest::SetUp();
        ServerPorts ports = StartServer("\\share\\", "/vantry", "T:\\base\\");
        ASSERT_NE(ports.nfs, 0);
        ASSERT_NE(ports.mount, 0);
        fs::create_directories(share());
        url = "nfs://127.0.0.1/vantry/%s?version=3&nfsport=" + std::to_string(ports.nfs) +
              "&mountport=" + std::to_string(ports.mount);
    }
    void TearDown() override {
        LibraryTest::TearDown();
        tempDrive.reset();
    }
    fs::path share() const { return drive / "base" / "share"; }
    std::string UrlOf(const std::string& name) const {
        std::string text = url;
        return text.replace(text.find("%s"), 2, name);
    }
    nfs_context* Mount() {
        nfs_context* nfs = nfs_init_context();
        EXPECT_NE(nfs, nullptr);
        std::string root = url.substr(0, url.find("/%s")) + url.substr(url.find("/%s") + 3);
        nfs_url* parsed = nfs_parse_url_dir(nfs, root.c_str());
        EXPECT_NE(parsed, nullptr) << nfs_get_error(nfs);
        EXPECT_EQ(nfs_mount(nfs, parsed->server, parsed->path), 0) << nfs_get_error(nfs);
        nfs_destroy_url(parsed);
        return nfs;
    }

    // nfs-cp of a file of each size out of the share, or into a new file of
    // the share; the copy has the original's checksum.
    void CopyEachSizeWithNfsCp(bool intoShare) {
        if (RunCommand("command -v nfs-cp").status != 0) GTEST_SKIP() << "nfs-cp is not installed";
        unsigned seed = intoShare ? 200 : 100;
        for (size_t size : kSizes) {
            SCOPED_TRACE("size " + std::to_string(size));
            const std::string name = (intoShare ? "in" : "out") + std::to_string(size) + ".bin";
            const std::string content = Content(size, ++seed);
            const fs::path local = drive / ("local-" + name);
            WriteFile(intoShare ? local : share() / name, content);
            const std::string from = intoShare ? local.string() : UrlOf(name);
            const std::string to = intoShare ? UrlOf(name) : local.string();
            CommandResult copied = RunCommand("nfs-cp '" + from + "' '" + to + "' 2>&1");
            ASSERT_EQ(copied.status, 0) << copied.output;
            EXPECT_EQ(Sha256(ReadFile(intoShare ? share() / name : local)), Sha256(content));
        }
    }

    std::optional<TempDrive> tempDrive;
    fs::path drive;
    std::string url;
};

TEST_F(NfsReadWriteTest, LibnfsWritesIntoFilesAndReadsThemBack) {
    nfs_context* nfs = Mount();
    ASSERT_NE(nfs, nullptr);
    unsigned seed = 0;
    for (size_t size : kSizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string name = "up" + std::to_string(size) + ".bin";
        const std::string content = Content(size, ++seed);
        WriteFile(share() / name, "");  // the client writes into an existing file

        nfsfh* file = nullptr;
        ASSERT_EQ(nfs_open(nfs, ("/" + name).c_str(), O_RDWR, &file), 0) << nfs_get_error(nfs);
        // In pieces of 1 MiB, none aligned to the server's transfer size.
        for (size_t at = 0; at < size;) {
            const size_t piece = std::min<size_t>(size - at, (1u << 20) + 3);
            const int written = nfs_pwrite(nfs, file, at, piece, const_cast<char*>(content.data() + at));
            ASSERT_EQ(written, int(piece)) << nfs_get_error(nfs);
            at += piece;
        }
        EXPECT_EQ(nfs_fsync(nfs, file), 0) << nfs_get_error(nfs);
        nfs_stat_64 status{};
        EXPECT_EQ(nfs_fstat64(nfs, file, &status), 0) << nfs_get_error(nfs);
        EXPECT_EQ(status.nfs_size, size);

        std::string back(size + 100, '\0');
        size_t got = 0;
        for (;;) {
            const int n = nfs_pread(nfs, file, got, back.size() - got, back.data() + got);
            ASSERT_GE(n, 0) << nfs_get_error(nfs);
            if (n == 0) break;
            got += size_t(n);
        }
        back.resize(got);
        EXPECT_EQ(nfs_close(nfs, file), 0) << nfs_get_error(nfs);
        EXPECT_EQ(Sha256(back), Sha256(content));
        EXPECT_EQ(Sha256(ReadFile(share() / name)), Sha256(content));
    }
    nfs_destroy_context(nfs);
}

TEST_F(NfsReadWriteTest, NfsCpCopiesFilesOutOfTheShare) { CopyEachSizeWithNfsCp(false); }

TEST_F(NfsReadWriteTest, NfsCpCopiesFilesIntoTheShare) { CopyEachSizeWithNfsCp(true); }

}  // namespace
