// libnfs makes and reads symbolic links through the server: what it makes is
// on disk as a link holding its text, what lies on disk reads back the same,
// and nothing outside the share is reached through a link.
#include <nfsc/libnfs.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "library_fixture.h"
#include "support/temp_drive.h"

namespace {
using namespace vantry::test;
namespace fs = std::filesystem;

// Drive T: is a fresh temporary folder; the root share is T:\base\share,
// mounted by libnfs through the alias "/vantry".
class NfsLinksClientTest : public LibraryTest {
protected:
    void SetUp() override {
        tempDrive.emplace("vantry-nfslinks-", 'T');
        drive = tempDrive->Folder();
        share = drive / "base" / "share";
        fs::create_directories(share / "data");
        std::ofstream(share / "data" / "f.txt") << "inside";
        std::ofstream(drive / "outside.txt") << "outside the share";
        LibraryTest::SetUp();
        ServerPorts ports = StartServer("\\share\\", "/vantry", "T:\\base\\");
        ASSERT_NE(ports.nfs, 0);
        nfs = nfs_init_context();
        ASSERT_NE(nfs, nullptr);
        const std::string url = "nfs://127.0.0.1/vantry?version=3&nfsport=" + std::to_string(ports.nfs) +
                                "&mountport=" + std::to_string(ports.mount);
        parsed = nfs_parse_url_dir(nfs, url.c_str());
        ASSERT_NE(parsed, nullptr) << nfs_get_error(nfs);
        ASSERT_EQ(nfs_mount(nfs, parsed->server, parsed->path), 0) << nfs_get_error(nfs);
    }
    void TearDown() override {
        if (parsed != nullptr) nfs_destroy_url(parsed);
        if (nfs != nullptr) nfs_destroy_context(nfs);
        LibraryTest::TearDown();
        tempDrive.reset();
    }

    // The target libnfs reads for a path, or the negative errno it failed with.
    std::string ReadLink(const std::string& path, int* result) {
        char* text = nullptr;
        *result = nfs_readlink2(nfs, path.c_str(), &text);
        std::string target = text != nullptr ? text : "";
        free(text);
        return target;
    }

    std::optional<TempDrive> tempDrive;
    fs::path drive, share;
    nfs_context* nfs = nullptr;
    nfs_url* parsed = nullptr;
};

TEST_F(NfsLinksClientTest, LinksMadeByTheClientAreOnDiskAndReadBack) {
    struct Case { std::string link; std::string target; };
    const Case cases[] = {
        {"rel", "a/b"},
        {"missing", "no/such/target"},
        {"up", "../data/f.txt"},
        {"caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC/\xC3\xBC.txt"},
        {"data/back", "../up"},
        {"abs", "/etc/hostname"},  // absolute: read back as made, not relative to where the share lies
        {"data/deep", "/usr/include/x86_64-linux-gnu/sys/stat.h"},
        {"slash", "x\\y"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(nfs_symlink(nfs, c.target.c_str(), ("/" + c.link).c_str()), 0) << c.link << ": " << nfs_get_error(nfs);
        const fs::path onDisk = share / c.link;
        ASSERT_TRUE(fs::is_symlink(fs::symlink_status(onDisk))) << c.link;
        EXPECT_EQ(fs::read_symlink(onDisk).string(), c.target) << c.link;

        int result = -1;
        EXPECT_EQ(ReadLink("/" + c.link, &result), c.target) << c.link;
        EXPECT_EQ(result, 0) << c.link << ": " << nfs_get_error(nfs);
        nfs_stat_64 status{};
        ASSERT_EQ(nfs_lstat64(nfs, ("/" + c.link).c_str(), &status), 0) << c.link << ": " << nfs_get_error(nfs);
        EXPECT_TRUE(S_ISLNK(status.nfs_mode)) << c.link;
        EXPECT_EQ(status.nfs_size, c.target.size()) << c.link;
    }
    // The link of an existing name is refused, and the name keeps what it was.
    EXPECT_EQ(nfs_symlink(nfs, "elsewhere", "/rel"), -EEXIST) << nfs_get_error(nfs);
    EXPECT_EQ(nfs_symlink(nfs, "elsewhere", "/data"), -EEXIST) << nfs_get_error(nfs);
    EXPECT_EQ(fs::read_symlink(share / "rel").string(), "a/b");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(share / "data")));

    // Unlinking a link removes the link only; its target keeps its content.
    ASSERT_EQ(nfs_unlink(nfs, "/up"), 0) << nfs_get_error(nfs);
    EXPECT_FALSE(fs::exists(fs::symlink_status(share / "up")));
    std::ifstream target(share / "data" / "f.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "inside");
}

TEST_F(NfsLinksClientTest, LinksMadeOnDiskReadAsTheirTargetsAndFilesAreNoLinks) {
    fs::create_directories(share / "sub");
    fs::create_symlink("../data/f.txt", share / "sub" / "rel");
    fs::create_symlink(share / "data" / "f.txt", share / "sub" / "abs");  // absolute, on the share's drive
    int result = -1;
    EXPECT_EQ(ReadLink("/sub/rel", &result), "../data/f.txt");
    EXPECT_EQ(result, 0) << nfs_get_error(nfs);
    EXPECT_EQ(ReadLink("/sub/abs", &result), (share / "data" / "f.txt").string()) << "as stored";
    EXPECT_EQ(result, 0) << nfs_get_error(nfs);

    ReadLink("/data/f.txt", &result);
    EXPECT_EQ(result, -EINVAL) << "a regular file has no target: " << nfs_get_error(nfs);
    ReadLink("/data", &result);
    EXPECT_EQ(result, -EINVAL) << nfs_get_error(nfs);
}

TEST_F(NfsLinksClientTest, ALinkOutOfTheShareLeadsNowhere) {
    ASSERT_EQ(nfs_symlink(nfs, "../../outside.txt", "/esc"), 0) << nfs_get_error(nfs);
    fs::create_symlink(drive / "outside.txt", share / "abs");
    ASSERT_EQ(fs::read_symlink(share / "esc").string(), "../../outside.txt");
    ASSERT_EQ(std::ifstream(share / "esc").good(), true) << "on the server's disk the link does lead out";

    nfs_stat_64 status{};
    ASSERT_EQ(nfs_lstat64(nfs, "/esc", &status), 0) << nfs_get_error(nfs);
    EXPECT_TRUE(S_ISLNK(status.nfs_mode));
    EXPECT_EQ(status.nfs_size, std::string("../../outside.txt").size()) << "the link's own size, not its target's";
    // The client resolves the text itself, inside the mount: the file outside is never reached.
    for (const char* path : {"/esc", "/abs"}) {
        nfsfh* file = nullptr;
        EXPECT_NE(nfs_open(nfs, path, O_RDONLY, &file), 0) << path;
        if (file != nullptr) nfs_close(nfs, file);
        EXPECT_NE(nfs_stat64(nfs, path, &status), 0) << path;
    }
    // Listed as a link.
    nfsdir* dir = nullptr;
    ASSERT_EQ(nfs_opendir(nfs, "/", &dir), 0) << nfs_get_error(nfs);
    int links = 0;
    while (nfsdirent* entry = nfs_readdir(nfs, dir)) {
        if (std::string(entry->name) != "esc" && std::string(entry->name) != "abs") continue;
        ++links;
        EXPECT_EQ(entry->type, 5u) << entry->name;  // NF3LNK
    }
    nfs_closedir(nfs, dir);
    EXPECT_EQ(links, 2);
}

}  // namespace
