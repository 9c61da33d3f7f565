// A real NFS client, libnfs, creates, renames, links and removes names in
// the shared folder; every change must be visible on disk as the client
// made it, and every refusal must leave the disk as it was.
#include <nfsc/libnfs.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <filesystem>
#include <fstream>

#include "library_fixture.h"
#include "support/temp_drive.h"

namespace {
using namespace vantry::test;
namespace fs = std::filesystem;

// Drives a freshly started server over loopback and checks it from the other side, through the
// local file system. SetUp mounts the alias with libnfs. A test then calls libnfs with paths
// relative to that mount and looks at the same item below share, so "/docs" and share / "docs" are
// one folder. libnfs answers 0 or a negative errno, which is why refusals are compared with values
// such as -EEXIST. The steps inside a test build on each other: ASSERT guards those that later
// steps rely on.
class NfsNamespaceClientTest : public LibraryTest {
protected:
    void SetUp() override {
        // The drive and the shared folder must exist before the library is set up and the server
        // starts on them; TearDown goes the opposite way.
        tempDrive.emplace("vantry-nfsnames-", 'T');
        share = tempDrive->Folder() / "base" / "share";
        fs::create_directories(share);
        LibraryTest::SetUp();
        const ServerPorts ports = StartServer("\\share\\", "/vantry", "T:\\base\\");
        ASSERT_NE(ports.nfs, 0);
        ASSERT_NE(ports.mount, 0);
        // With both ports in the URL, libnfs does not have to ask a portmapper on port 111.
        const std::string url = "nfs://127.0.0.1/vantry?version=3&nfsport=" + std::to_string(ports.nfs) +
                                "&mountport=" + std::to_string(ports.mount);
        nfs = nfs_init_context();
        ASSERT_NE(nfs, nullptr);
        // Parsing also applies the URL's version and ports to the context, so it has to come
        // before the mount.
        nfs_url* parsed = nfs_parse_url_dir(nfs, url.c_str());
        ASSERT_NE(parsed, nullptr) << nfs_get_error(nfs);
        // The result is kept so that the parsed URL is freed before a failing assertion can leave
        // SetUp.
        const int mounted = nfs_mount(nfs, parsed->server, parsed->path);
        nfs_destroy_url(parsed);
        ASSERT_EQ(mounted, 0) << nfs_get_error(nfs);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when there may be no context yet.
        if (nfs != nullptr) nfs_destroy_context(nfs);
        LibraryTest::TearDown();
        tempDrive.reset();
    }

    // A file that cannot be opened reads as an empty string, just as an empty file does.
    std::string Content(const std::string& relative) const {
        std::ifstream in(share / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Creates a file with libnfs (open with the given flags, then close).
    int Create(const std::string& path, int flags) {
        // The result is that of the create alone; there is a handle to close only when it
        // succeeded.
        nfsfh* file = nullptr;
        const int result = nfs_create(nfs, path.c_str(), flags, 0644, &file);
        if (result == 0) nfs_close(nfs, file);
        return result;
    }

    std::optional<TempDrive> tempDrive;
    fs::path share;
    nfs_context* nfs = nullptr;
};

TEST_F(NfsNamespaceClientTest, LibnfsChangesNamesAndTheDiskFollows) {
    ASSERT_EQ(nfs_mkdir(nfs, "/docs"), 0) << nfs_get_error(nfs);
    EXPECT_TRUE(fs::is_directory(share / "docs"));
    EXPECT_EQ(nfs_mkdir(nfs, "/docs"), -EEXIST);

    nfsfh* file = nullptr;
    ASSERT_EQ(nfs_creat(nfs, "/docs/a.txt", 0644, &file), 0) << nfs_get_error(nfs);
    nfs_close(nfs, file);
    EXPECT_TRUE(fs::is_regular_file(share / "docs" / "a.txt"));
    // Written locally, so that the exclusive create that follows has bytes it could destroy.
    std::ofstream(share / "docs" / "a.txt", std::ios::binary) << "hello";
    EXPECT_EQ(Create("/docs/a.txt", O_CREAT | O_EXCL), -EEXIST);
    EXPECT_EQ(Content("docs/a.txt"), "hello") << "an exclusive create never truncates";
    EXPECT_EQ(Create("/docs/new.txt", O_CREAT | O_EXCL), 0) << nfs_get_error(nfs);
    EXPECT_TRUE(fs::is_regular_file(share / "docs" / "new.txt"));

    ASSERT_EQ(nfs_rename(nfs, "/docs/a.txt", "/docs/b.txt"), 0) << nfs_get_error(nfs);
    EXPECT_FALSE(fs::exists(share / "docs" / "a.txt"));
    EXPECT_EQ(Content("docs/b.txt"), "hello");
    // The source is missing but the target exists: the refusal must come before the target is
    // touched.
    EXPECT_EQ(nfs_rename(nfs, "/docs/missing", "/docs/b.txt"), -ENOENT);
    EXPECT_EQ(Content("docs/b.txt"), "hello");
    // new.txt is still empty, so b.txt turning from "hello" to "" shows that it now is the renamed
    // file.
    ASSERT_EQ(nfs_rename(nfs, "/docs/new.txt", "/docs/b.txt"), 0) << nfs_get_error(nfs);
    EXPECT_FALSE(fs::exists(share / "docs" / "new.txt"));
    EXPECT_EQ(Content("docs/b.txt"), "") << "the target was replaced";
    std::ofstream(share / "docs" / "b.txt", std::ios::binary) << "hello";

    ASSERT_EQ(nfs_link(nfs, "/docs/b.txt", "/docs/c.txt"), 0) << nfs_get_error(nfs);
    // Two names for one file; a server that copied the data would pass the content check but leave
    // the count at 1.
    EXPECT_EQ(fs::hard_link_count(share / "docs" / "b.txt"), 2u);
    EXPECT_EQ(Content("docs/c.txt"), "hello");
    EXPECT_EQ(nfs_link(nfs, "/docs/b.txt", "/docs/c.txt"), -EEXIST);

    // Only the case changes. A server that took both spellings for one name could skip the rename,
    // so the old spelling must be gone as well.
    ASSERT_EQ(nfs_rename(nfs, "/docs", "/Docs"), 0) << nfs_get_error(nfs);
    EXPECT_TRUE(fs::is_directory(share / "Docs"));
    EXPECT_FALSE(fs::exists(share / "docs"));

    ASSERT_EQ(nfs_unlink(nfs, "/Docs/c.txt"), 0) << nfs_get_error(nfs);
    EXPECT_FALSE(fs::exists(share / "Docs" / "c.txt"));
    EXPECT_EQ(fs::hard_link_count(share / "Docs" / "b.txt"), 1u);
    // Systems differ in the error for unlinking a folder, so any error will do.
    EXPECT_NE(nfs_unlink(nfs, "/Docs"), 0) << "a folder is no file";
    EXPECT_TRUE(fs::is_directory(share / "Docs"));

    ASSERT_EQ(nfs_mkdir(nfs, "/Docs/sub"), 0) << nfs_get_error(nfs);
    std::ofstream(share / "Docs" / "sub" / "deep.txt") << "deep";
    // The folder holds b.txt and sub/deep.txt; both are read afterwards to show that nothing was
    // removed before the refusal.
    EXPECT_EQ(nfs_rmdir(nfs, "/Docs"), -ENOTEMPTY) << "a folder with content stays";
    EXPECT_EQ(Content("Docs/sub/deep.txt"), "deep");
    EXPECT_EQ(Content("Docs/b.txt"), "hello");
    ASSERT_EQ(nfs_unlink(nfs, "/Docs/sub/deep.txt"), 0) << nfs_get_error(nfs);
    ASSERT_EQ(nfs_rmdir(nfs, "/Docs/sub"), 0) << nfs_get_error(nfs);
    EXPECT_FALSE(fs::exists(share / "Docs" / "sub"));

    // The word struct is needed because a function of the same name hides the type. The braces
    // zero it, so a non-zero block count must come from the reply.
    struct statvfs space {};
    ASSERT_EQ(nfs_statvfs(nfs, "/", &space), 0) << nfs_get_error(nfs);
    EXPECT_GT(space.f_blocks, 0u);
}

TEST_F(NfsNamespaceClientTest, LibnfsTruncatesAndSetsTimesOnDisk) {
    std::ofstream(share / "t.txt", std::ios::binary) << "0123456789";
    // Ten bytes are cut to "0123", then grown to 8: the second call must add zeros, not bring back
    // "4567".
    ASSERT_EQ(nfs_truncate(nfs, "/t.txt", 4), 0) << nfs_get_error(nfs);
    EXPECT_EQ(Content("t.txt"), "0123");
    ASSERT_EQ(nfs_truncate(nfs, "/t.txt", 8), 0) << nfs_get_error(nfs);
    // The length is given because the text would otherwise end at its first NUL.
    EXPECT_EQ(Content("t.txt"), std::string("0123\0\0\0\0", 8)) << "grown with zeros";

    // Cut through an open file right after an unstable write to it.
    nfsfh* file = nullptr;
    ASSERT_EQ(nfs_open(nfs, "/t.txt", O_RDWR, &file), 0) << nfs_get_error(nfs);
    // "ab" at offset 2 makes the file start with "01ab"; the cut to 3 leaves "01a". The "a" proves
    // the write was kept, and a write applied after the cut would give size 4.
    ASSERT_EQ(nfs_pwrite(nfs, file, 2, 2, const_cast<char*>("ab")), 2) << nfs_get_error(nfs);
    EXPECT_EQ(nfs_ftruncate(nfs, file, 3), 0) << nfs_get_error(nfs);
    nfs_stat_64 status{};
    EXPECT_EQ(nfs_fstat64(nfs, file, &status), 0) << nfs_get_error(nfs);
    EXPECT_EQ(status.nfs_size, 3u);
    EXPECT_EQ(nfs_close(nfs, file), 0) << nfs_get_error(nfs);
    EXPECT_EQ(Content("t.txt"), "01a");

    // Microseconds here, nanoseconds on disk: 250000 becomes 250000000. The two times differ so
    // that a swap would show.
    timeval times[2] = {{1000000000, 250000}, {1200000000, 500000}};  // access, modification
    ASSERT_EQ(nfs_utimes(nfs, "/t.txt", times), 0) << nfs_get_error(nfs);
    struct stat onDisk {};
    ASSERT_EQ(stat((share / "t.txt").c_str(), &onDisk), 0);
    EXPECT_EQ(onDisk.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(onDisk.st_atim.tv_nsec, 250000000);
    EXPECT_EQ(onDisk.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(onDisk.st_mtim.tv_nsec, 500000000);
    ASSERT_EQ(nfs_stat64(nfs, "/t.txt", &status), 0) << nfs_get_error(nfs);
    // The attributes carry whole seconds.
    EXPECT_EQ(status.nfs_atime, 1000000000u) << "the client reads back what it set";
    EXPECT_EQ(status.nfs_mtime, 1200000000u);
}

TEST_F(NfsNamespaceClientTest, LibnfsKeepsNonAsciiNames) {
    // Two- and three-byte UTF-8 sequences. A hex escape swallows all hex digits after it, so the
    // character that follows one must not be such a digit; "m" and "." are not.
    const std::string folder = "caf\xC3\xA9", file = "\xCE\xA9mega.txt", link = "\xE9\x93\xBE.txt";
    ASSERT_EQ(nfs_mkdir(nfs, ("/" + folder).c_str()), 0) << nfs_get_error(nfs);
    ASSERT_EQ(Create("/" + folder + "/" + file, O_CREAT), 0) << nfs_get_error(nfs);
    // The link also crosses folders, from the new folder to the root of the share.
    ASSERT_EQ(nfs_link(nfs, ("/" + folder + "/" + file).c_str(), ("/" + link).c_str()), 0) << nfs_get_error(nfs);
    EXPECT_TRUE(fs::is_regular_file(share / folder / file));
    EXPECT_TRUE(fs::is_regular_file(share / link));
    EXPECT_EQ(fs::hard_link_count(share / link), 2u);
    ASSERT_EQ(nfs_unlink(nfs, ("/" + link).c_str()), 0) << nfs_get_error(nfs);
    // The file has to go before its folder, as rmdir takes only an empty one.
    ASSERT_EQ(nfs_unlink(nfs, ("/" + folder + "/" + file).c_str()), 0) << nfs_get_error(nfs);
    ASSERT_EQ(nfs_rmdir(nfs, ("/" + folder).c_str()), 0) << nfs_get_error(nfs);
    EXPECT_FALSE(fs::exists(share / folder));
    EXPECT_FALSE(fs::exists(share / link));
}

// What programs expect of open(O_CREAT) and rmdir on a shared folder.
TEST_F(NfsNamespaceClientTest, LibnfsCreateKeepsDataWithoutTruncAndRmdirRefusesAFullFolder) {
    std::ofstream(share / "ten.txt", std::ios::binary) << "0123456789";
    ASSERT_EQ(Create("/ten.txt", O_CREAT | O_WRONLY), 0) << nfs_get_error(nfs);
    EXPECT_EQ(Content("ten.txt"), "0123456789") << "O_CREAT without O_TRUNC keeps the data";
    ASSERT_EQ(Create("/ten.txt", O_CREAT | O_WRONLY | O_TRUNC), 0) << nfs_get_error(nfs);
    EXPECT_EQ(Content("ten.txt"), "") << "O_TRUNC empties it";

    fs::create_directories(share / "notes" / "sub");
    std::ofstream(share / "notes" / "todo.txt") << "keep me";
    EXPECT_EQ(nfs_rmdir(nfs, "/notes"), -ENOTEMPTY);
    EXPECT_EQ(Content("notes/todo.txt"), "keep me");
    EXPECT_TRUE(fs::is_directory(share / "notes" / "sub"));
    // The empty subfolder goes although its parent was refused, so it is the content that decides.
    ASSERT_EQ(nfs_rmdir(nfs, "/notes/sub"), 0) << nfs_get_error(nfs);
    EXPECT_FALSE(fs::exists(share / "notes" / "sub"));
}

// An editor's save through libnfs: write a temporary file, rename it over
// the original. A local reader polling the original always finds it.
TEST_F(NfsNamespaceClientTest, LibnfsSavesByRenameWhileALocalReaderAlwaysFindsTheFile) {
    // The original must exist before the reader starts, or its first polls would count as missing.
    std::ofstream(share / "doc.txt", std::ios::binary) << "version 0";
    std::atomic<bool> done{false};
    std::atomic<int> missing{0}, reads{0};
    // The thread uses locals by reference and must be joined before they go. Hence no ASSERT until
    // the join: returning with a joinable thread would end the process.
    std::thread reader([&] {
        while (!done) {
            std::ifstream in(share / "doc.txt", std::ios::binary);
            if (!in) ++missing;
            ++reads;
        }
    });
    constexpr int kSaves = 300;
    int saved = 0;
    for (int i = 1; i <= kSaves; ++i) {
        const std::string text = "version " + std::to_string(i);
        nfsfh* file = nullptr;
        // Each rename takes doc.tmp away, so every round creates it anew.
        if (nfs_create(nfs, "/doc.tmp", O_WRONLY | O_TRUNC, 0644, &file) != 0) break;
        // The outcome is stored so that the handle is closed on failure too, and always before the
        // rename.
        const bool written = nfs_write(nfs, file, text.size(), const_cast<char*>(text.data())) == int(text.size());
        nfs_close(nfs, file);
        if (!written || nfs_rename(nfs, "/doc.tmp", "/doc.txt") != 0) break;
        ++saved;
    }
    done = true;
    reader.join();
    // A round that broke off shows here, with libnfs's reason for it.
    EXPECT_EQ(saved, kSaves) << nfs_get_error(nfs);
    // Without at least one read, a count of no missing files would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(missing.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(Content("doc.txt"), "version " + std::to_string(kSaves));
}

// A single shared file, written over by libnfs through its name in the
// root: the host's file gets exactly the new content, the placeholder none.
TEST_F(NfsNamespaceClientTest, LibnfsWritesASharedSingleFileNotItsPlaceholder) {
    const fs::path real = tempDrive->Folder() / "single.txt";
    // Longer than the 6 bytes written later, so any rest of the old content would show.
    std::ofstream(real, std::ios::binary) << "the host's content, much longer than the new one";
    std::ofstream(share / "single", std::ios::binary);  // the placeholder a host keeps
    ASSERT_EQ(api.Share(u"single", u"T:\\single.txt", u"\\share\\single"), 0);
    nfsfh* file = nullptr;
    ASSERT_EQ(nfs_create(nfs, "/single", O_WRONLY | O_TRUNC, 0644, &file), 0) << nfs_get_error(nfs);
    EXPECT_EQ(nfs_write(nfs, file, 6, const_cast<char*>("short\n")), 6) << nfs_get_error(nfs);
    EXPECT_EQ(nfs_close(nfs, file), 0) << nfs_get_error(nfs);
    // The real file lies outside the share, where Content() does not look.
    std::ifstream in(real, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "short\n");
    EXPECT_EQ(fs::file_size(share / "single"), 0u);
    // The client may write the shared file but not remove its name, and the host's file stays.
    EXPECT_EQ(nfs_unlink(nfs, "/single"), -EACCES);
    EXPECT_TRUE(fs::exists(real));
}

// VANTRY_CLASSIC_NAMESPACE=1 in the environment of the process that loads
// the library brings back the emptying CREATE and the tree-removing RMDIR.
class ClassicNamespaceClientTest : public NfsNamespaceClientTest {
protected:
    void SetUp() override {
        ::setenv("VANTRY_CLASSIC_NAMESPACE", "1", 1);
        // The library is loaded in here, while the variable is set. A fatal failure inside only
        // returns to this function, so the variable is still cleared and later tests start without
        // it.
        NfsNamespaceClientTest::SetUp();
        ::unsetenv("VANTRY_CLASSIC_NAMESPACE");  // read at load only
    }
};

// The same calls as in the default mode, with the opposite outcome: O_CREAT alone empties the
// file, and rmdir takes a folder with content two levels deep.
TEST_F(ClassicNamespaceClientTest, LibnfsCreateEmptiesAndRmdirRemovesTheTree) {
    std::ofstream(share / "ten.txt", std::ios::binary) << "0123456789";
    ASSERT_EQ(Create("/ten.txt", O_CREAT | O_WRONLY), 0) << nfs_get_error(nfs);
    EXPECT_EQ(Content("ten.txt"), "");
    fs::create_directories(share / "tree" / "sub");
    std::ofstream(share / "tree" / "sub" / "f.txt") << "f";
    ASSERT_EQ(nfs_rmdir(nfs, "/tree"), 0) << nfs_get_error(nfs);
    EXPECT_FALSE(fs::exists(share / "tree"));
}

}  // namespace
