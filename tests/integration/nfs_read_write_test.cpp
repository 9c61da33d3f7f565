// A real NFS client, libnfs, moves file data both ways through the library:
// its C API writes into files of the share and reads them back, and nfs-cp
// copies files out and in; every copy has the checksum of its original.
#include <fcntl.h>
#include <nfsc/libnfs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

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

namespace {

// What libnfs's stat, statvfs, utimes and access see, against the file
// system's own answers for the same items.
TEST_F(NfsReadWriteTest, LibnfsSeesTheFileSystemsTimesSpaceAndRights) {
    nfs_context* nfs = Mount();
    ASSERT_NE(nfs, nullptr);
    WriteFile(share() / "f.txt", "abc");
    WriteFile(share() / "ro.txt", "abc");
    fs::permissions(share() / "ro.txt", fs::perms::all, fs::perm_options::remove);
    fs::permissions(share() / "ro.txt", fs::perms::owner_read, fs::perm_options::add);
    fs::create_directories(share() / "dir");

    // Times to the nanosecond, and ctime the status change.
    const timespec set[2] = {{1000000000, 123456789}, {1100000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, (share() / "f.txt").c_str(), set, 0), 0);
    struct stat own {};
    ASSERT_EQ(stat((share() / "f.txt").c_str(), &own), 0);
    nfs_stat_64 seen{};
    ASSERT_EQ(nfs_stat64(nfs, "/f.txt", &seen), 0) << nfs_get_error(nfs);
    EXPECT_EQ(seen.nfs_atime, 1000000000u);
    EXPECT_EQ(seen.nfs_atime_nsec, 123456789u);
    EXPECT_EQ(seen.nfs_mtime, 1100000000u);
    EXPECT_EQ(seen.nfs_mtime_nsec, 987654321u);
    EXPECT_EQ(seen.nfs_ctime, uint64_t(own.st_ctim.tv_sec));
    EXPECT_EQ(seen.nfs_ctime_nsec, uint64_t(own.st_ctim.tv_nsec));

    // A folder's times are set as a file's.
    timeval times[2] = {{315532800, 250000}, {473385600, 500000}};  // 1980, 1985
    ASSERT_EQ(nfs_utimes(nfs, "/dir", times), 0) << nfs_get_error(nfs);
    ASSERT_EQ(stat((share() / "dir").c_str(), &own), 0);
    EXPECT_EQ(own.st_mtim.tv_sec, 473385600);
    EXPECT_EQ(own.st_mtim.tv_nsec, 500000000);
    EXPECT_EQ(own.st_atim.tv_sec, 315532800);

    // FSSTAT against statvfs of the same folder (libnfs counts in 4 KiB blocks).
    nfs_statvfs_64 volume{};
    ASSERT_EQ(nfs_statvfs64(nfs, "/dir", &volume), 0) << nfs_get_error(nfs);
    struct statvfs local {};
    ASSERT_EQ(statvfs((share() / "dir").c_str(), &local), 0);
    const double block = double(volume.f_frsize);
    EXPECT_NEAR(double(volume.f_blocks) * block, double(local.f_blocks) * double(local.f_frsize), block);
    EXPECT_NEAR(double(volume.f_bfree) * block, double(local.f_bfree) * double(local.f_frsize), 64.0 * 1024 * 1024);
    EXPECT_NEAR(double(volume.f_bavail) * block, double(local.f_bavail) * double(local.f_frsize), 64.0 * 1024 * 1024);
    EXPECT_EQ(volume.f_files, uint64_t(local.f_files));
    EXPECT_NEAR(double(volume.f_ffree), double(local.f_ffree), 10000.0);

    // ACCESS: a read-only file cannot be opened for writing, a writable one can.
    EXPECT_EQ(nfs_access(nfs, "/f.txt", R_OK | W_OK), 0) << nfs_get_error(nfs);
    EXPECT_NE(nfs_access(nfs, "/ro.txt", W_OK), 0) << "no MODIFY on a read-only file";
    EXPECT_EQ(nfs_access(nfs, "/ro.txt", R_OK), 0) << nfs_get_error(nfs);
    EXPECT_EQ(nfs_access(nfs, "/dir", R_OK | W_OK | X_OK), 0) << nfs_get_error(nfs);
    nfs_destroy_context(nfs);
}

}  // namespace
