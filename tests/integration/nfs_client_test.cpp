// A real NFS client, libnfs, mounts the alias and walks a shared tree: what
// it sees must be exactly what lies on disk.
#include <fcntl.h>
#include <nfsc/libnfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "library_fixture.h"
#include "support/temp_drive.h"

namespace {
using namespace vantry::test;
namespace fs = std::filesystem;

// What a walk finds of each item: its type and, for files, its size.
struct Seen {
    char type = '?';  // 'd' folder, 'f' file
    uint64_t size = 0;
    bool operator==(const Seen& other) const { return type == other.type && size == other.size; }
};
using Tree = std::map<std::string, Seen>;  // path relative to the item, "/" separated

std::ostream& operator<<(std::ostream& out, const Seen& seen) { return out << seen.type << seen.size; }

// Drive T: is a fresh temporary folder holding the base folder (root share
// "\share\") and, outside it, the tree that is shared as the item "tree".
class NfsClientTest : public LibraryTest {
protected:
    void SetUp() override {
        tempDrive.emplace("vantry-nfsclient-", 'T');
        drive = tempDrive->Folder();
        fs::create_directories(drive / "base" / "share");
        MakeTree(drive / "tree");
        LibraryTest::SetUp();
    }
    void TearDown() override {
        if (parsed != nullptr) nfs_destroy_url(parsed);
        if (client != nullptr) nfs_destroy_context(client);
        LibraryTest::TearDown();
        tempDrive.reset();
    }

    // 4 folders of 3 sub-folders of 15 files, 5 files in each folder, a few
    // odd names and an empty folder: 225 entries.
    static void MakeTree(const fs::path& top) {
        int n = 0;
        auto file = [&n](const fs::path& path) {
            std::ofstream(path, std::ios::binary) << std::string(size_t(n++ * 37 % 5000), 'x');
        };
        for (int d = 0; d < 4; ++d) {
            fs::path folder = top / ("dir" + std::to_string(d));
            for (int s = 0; s < 3; ++s) {
                fs::create_directories(folder / ("Sub " + std::to_string(s)));
                for (int f = 0; f < 15; ++f)
                    file(folder / ("Sub " + std::to_string(s)) / ("file" + std::to_string(f) + ".bin"));
            }
            for (int f = 0; f < 5; ++f) file(folder / ("note" + std::to_string(f) + ".txt"));
        }
        fs::create_directories(top / "empty");
        file(top / "UPPER.TXT");
        file(top / "lower.txt");
        file(top / "caf\xC3\xA9 menu.txt");
    }

    static Tree DiskTree(const fs::path& top) {
        Tree tree;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(top)) {
            std::string relative = fs::relative(entry.path(), top).generic_string();
            tree[relative] = entry.is_directory() ? Seen{'d', 0} : Seen{'f', entry.file_size()};
        }
        return tree;
    }

    // Starts the server, shares the tree and gives the client's URL.
    std::string ServeTree() {
        ServerPorts ports = StartServer("\\share\\", "/vantry", "T:\\base\\");
        EXPECT_NE(ports.nfs, 0);
        EXPECT_NE(ports.mount, 0);
        // As a host does: the item's placeholder in the root local folder.
        fs::create_directories(drive / "base" / "share" / "tree");
        int64_t shared = -1;
        for (int attempt = 0; attempt < 50 && shared != 0; ++attempt) {
            shared = api.Share(u"tree", u"T:\\tree", u"\\share\\tree");
            if (shared != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(shared, 0);
        return "nfs://127.0.0.1/vantry?version=3&nfsport=" + std::to_string(ports.nfs) +
               "&mountport=" + std::to_string(ports.mount);
    }

    // Serves the tree and mounts it with libnfs as `client`, released at teardown.
    void MountTree() {
        const std::string url = ServeTree();
        client = nfs_init_context();
        ASSERT_NE(client, nullptr);
        parsed = nfs_parse_url_dir(client, url.c_str());
        ASSERT_NE(parsed, nullptr) << nfs_get_error(client);
        ASSERT_EQ(nfs_mount(client, parsed->server, parsed->path), 0) << nfs_get_error(client);
    }

    std::optional<TempDrive> tempDrive;
    fs::path drive;
    nfs_context* client = nullptr;
    nfs_url* parsed = nullptr;
};

// Walks a folder through libnfs, checking each entry against its own stat.
void WalkWithLibnfs(nfs_context* nfs, const std::string& path, const std::string& relative, Tree* tree) {
    nfsdir* dir = nullptr;
    ASSERT_EQ(nfs_opendir(nfs, path.c_str(), &dir), 0) << path << ": " << nfs_get_error(nfs);
    std::vector<std::pair<std::string, Seen>> folders;
    while (nfsdirent* entry = nfs_readdir(nfs, dir)) {
        std::string name = entry->name;
        if (name == "." || name == "..") continue;
        std::string childRelative = relative.empty() ? name : relative + "/" + name;
        Seen seen{entry->type == 2 ? 'd' : entry->type == 1 ? 'f' : '?', entry->type == 1 ? entry->size : 0};
        (*tree)[childRelative] = seen;
        if (seen.type == 'd') folders.emplace_back(childRelative, seen);

        nfs_stat_64 status{};
        std::string childPath = path + "/" + name;
        ASSERT_EQ(nfs_stat64(nfs, childPath.c_str(), &status), 0) << childPath << ": " << nfs_get_error(nfs);
        EXPECT_EQ(S_ISDIR(status.nfs_mode) ? 'd' : S_ISREG(status.nfs_mode) ? 'f' : '?', seen.type) << childPath;
        if (seen.type == 'f') {
            EXPECT_EQ(status.nfs_size, seen.size) << childPath;
        }
        EXPECT_EQ(status.nfs_ino, entry->inode) << childPath << ": one id for the entry and its handle";
    }
    nfs_closedir(nfs, dir);
    for (const auto& folder : folders)
        WalkWithLibnfs(nfs, path + "/" + fs::path(folder.first).filename().string(), folder.first, tree);
}

TEST_F(NfsClientTest, LibnfsMountsTheAliasAndSeesTheSharedTreeExactlyAsOnDisk) {
    ASSERT_NO_FATAL_FAILURE(MountTree());
    nfs_context* nfs = client;

    nfs_stat_64 root{};
    ASSERT_EQ(nfs_stat64(nfs, "/tree", &root), 0) << nfs_get_error(nfs);
    EXPECT_TRUE(S_ISDIR(root.nfs_mode));

    Tree seen;
    WalkWithLibnfs(nfs, "/tree", "", &seen);
    const Tree disk = DiskTree(drive / "tree");
    EXPECT_GE(disk.size(), 200u);
    EXPECT_EQ(seen, disk);

    nfsdir* dir = nullptr;
    EXPECT_NE(nfs_opendir(nfs, "/tree/missing", &dir), 0);
}

TEST_F(NfsClientTest, NfsLsListsTheSharedTreeRecursively) {
    if (RunCommand("command -v nfs-ls").status != 0) GTEST_SKIP() << "nfs-ls is not installed";
    const std::string url = ServeTree();
    CommandResult listed = RunCommand("nfs-ls -R '" + url + "'");
    ASSERT_EQ(listed.status, 0) << listed.output;

    const Tree disk = DiskTree(drive / "tree");
    // Each line ends with the entry's path from the mount point: "tree/...".
    std::map<std::string, std::string> lines;
    std::istringstream in(listed.output);
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(" tree/");
        if (at != std::string::npos) lines[line.substr(at + 6)] = line;
    }
    EXPECT_EQ(lines.size(), disk.size()) << listed.output;
    for (const auto& [path, seen] : disk) {
        auto line = lines.find(path);
        ASSERT_NE(line, lines.end()) << path << "\n" << listed.output;
        EXPECT_EQ(line->second[0], seen.type == 'd' ? 'd' : '-') << line->second;
        if (seen.type == 'f') {
            EXPECT_NE(line->second.find(" " + std::to_string(seen.size) + " tree/"), std::string::npos) << line->second;
        }
    }
}

// Ten folders of 49-byte names inside a shared item (a host path well past
// 512 bytes) are made, written and read through libnfs like any other.
TEST_F(NfsClientTest, LibnfsWorksTenFoldersOf49ByteNamesDeepInsideASharedItem) {
    ASSERT_NO_FATAL_FAILURE(MountTree());
    nfs_context* nfs = client;

    std::string path = "/tree";
    for (int depth = 0; depth < 10; ++depth) {
        path += "/" + std::to_string(depth) + std::string(48, 'n');
        ASSERT_EQ(nfs_mkdir(nfs, path.c_str()), 0) << path.size() << " bytes: " << nfs_get_error(nfs);
    }
    const std::string file = path + "/deep.txt";
    nfsfh* handle = nullptr;
    ASSERT_EQ(nfs_creat(nfs, file.c_str(), 0644, &handle), 0) << nfs_get_error(nfs);
    const std::string data = "ten folders down";
    EXPECT_EQ(nfs_write(nfs, handle, data.size(), data.data()), int(data.size())) << nfs_get_error(nfs);
    nfs_close(nfs, handle);
    nfs_stat_64 status{};
    ASSERT_EQ(nfs_stat64(nfs, file.c_str(), &status), 0) << nfs_get_error(nfs);
    EXPECT_EQ(status.nfs_size, data.size());

    const fs::path onDisk = drive / fs::path(file.substr(1));
    EXPECT_GT(onDisk.string().size(), 519u);
    std::ifstream written(onDisk, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), data);
}

// A FIFO a local user made in a shared folder: libnfs sees a FIFO (not an
// entry of type 0) and cannot open it for data.
TEST_F(NfsClientTest, LibnfsSeesAFifoAsAFifoAndCannotReadIt) {
    ASSERT_EQ(mkfifo((drive / "tree" / "pipe").c_str(), 0666), 0);
    ASSERT_NO_FATAL_FAILURE(MountTree());
    nfs_context* nfs = client;

    nfs_stat_64 status{};
    ASSERT_EQ(nfs_stat64(nfs, "/tree/pipe", &status), 0) << nfs_get_error(nfs);
    EXPECT_TRUE(S_ISFIFO(status.nfs_mode)) << std::oct << status.nfs_mode;
    nfsdir* dir = nullptr;
    ASSERT_EQ(nfs_opendir(nfs, "/tree", &dir), 0) << nfs_get_error(nfs);
    bool listed = false;
    while (nfsdirent* entry = nfs_readdir(nfs, dir)) {
        if (std::string(entry->name) != "pipe") continue;
        listed = true;
        EXPECT_EQ(entry->type, 7u) << "NF3FIFO";
    }
    nfs_closedir(nfs, dir);
    EXPECT_TRUE(listed);
    nfsfh* file = nullptr;
    char buffer[16];
    // NFSv3 has no open: libnfs asks ACCESS, which grants nothing on a
    // special file, so the open is refused; were it let through, the READ
    // would answer NFS3ERR_ACCES.
    EXPECT_EQ(nfs_open(nfs, "/tree/pipe", O_RDONLY, &file), -EACCES) << nfs_get_error(nfs);
    if (file != nullptr) {
        EXPECT_LT(nfs_read(nfs, file, sizeof buffer, buffer), 0) << "READ is refused";
        nfs_close(nfs, file);
    }
}

// libnfs mounts the folder part of a file's URL, so nfs-cat and nfs-cp of a
// file two folders down inside a shared item mount "/vantry/tree/dir0/inner".
TEST_F(NfsClientTest, NfsCatAndNfsCpReachAFileTwoFoldersDownInsideASharedItem) {
    if (RunCommand("command -v nfs-cat").status != 0 || RunCommand("command -v nfs-cp").status != 0)
        GTEST_SKIP() << "nfs-cat or nfs-cp is not installed";
    fs::create_directories(drive / "tree" / "dir0" / "inner");
    std::ofstream(drive / "tree" / "dir0" / "inner" / "two.txt", std::ios::binary) << "two folders down\n";
    const std::string url = ServeTree();
    const size_t query = url.find('?');
    auto at = [&](const std::string& path) { return url.substr(0, query) + path + url.substr(query); };

    CommandResult read = RunCommand("nfs-cat '" + at("/tree/dir0/inner/two.txt") + "' 2>&1");
    EXPECT_EQ(read.status, 0) << read.output;
    EXPECT_EQ(read.output, "two folders down\n");

    const fs::path out = drive / "copied.txt";
    CommandResult copiedOut = RunCommand("nfs-cp '" + at("/tree/dir0/inner/two.txt") + "' '" + out.string() + "' 2>&1");
    EXPECT_EQ(copiedOut.status, 0) << copiedOut.output;
    std::ifstream copied(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "two folders down\n");

    std::ofstream(drive / "local.txt", std::ios::binary) << "written below\n";
    CommandResult copiedIn = RunCommand("nfs-cp '" + (drive / "local.txt").string() + "' '" +
                                        at("/tree/dir0/inner/new.txt") + "' 2>&1");
    EXPECT_EQ(copiedIn.status, 0) << copiedIn.output;
    std::ifstream written(drive / "tree" / "dir0" / "inner" / "new.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "written below\n");
}

}  // namespace
