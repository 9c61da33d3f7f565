// Sharing and MOUNT through the shipped library.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "library_fixture.h"

namespace {
using namespace vantry::test;
namespace fs = std::filesystem;

std::mutex gMutex;
std::vector<std::string> gEvents;
int32_t Record(const char* text) {
    std::lock_guard lock(gMutex);
    gEvents.emplace_back(text);
    return 0;
}
std::vector<std::string> Events() {
    std::lock_guard lock(gMutex);
    return gEvents;
}

// A base folder of the test's own; C: is / unless VANTRY_DRIVES says otherwise.
class SharesTest : public LibraryTest {
protected:
    void SetUp() override {
        ::unsetenv("VANTRY_DRIVES");
        base = fs::temp_directory_path() / ("vantry-shares-" + std::to_string(::getpid()));
        fs::remove_all(base);
        fs::create_directories(base / "share");
        item = base.string() + "-item";
        fs::create_directories(item);
        std::ofstream(item / "note.txt") << "note";
        gEvents.clear();
        LibraryTest::SetUp();
    }
    void TearDown() override {
        LibraryTest::TearDown();
        fs::remove_all(base);
        fs::remove_all(item);
    }
    static std::string Drive(const fs::path& p) {
        std::string s = "C:" + p.string();
        for (char& c : s)
            if (c == '/') c = '\\';
        return s;
    }
    std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }
    int64_t Share(const std::string& name, const std::string& real, const std::string& sharePath) {
        return api.Share(Wide(name).c_str(), Wide(real).c_str(), Wide(sharePath).c_str());
    }
    std::optional<Reply> Mount(uint16_t port, uint32_t procedure, const std::string& path, uint32_t version = 3) {
        RpcClient client(port);
        return client.Call(MakeCall(9, 100005, version, procedure, XdrWriter().String(path).bytes));
    }

    fs::path base, item;
};

TEST_F(SharesTest, ShareAndUnshareWorkOnlyWhileRunning) {
    EXPECT_EQ(Share("n", Drive(item), "\\share\\n"), 7);
    EXPECT_EQ(api.Unshare(u"\\share\\n"), 17);
    ServerPorts ports = StartServer("\\share\\", "/", Drive(base) + "\\");
    ASSERT_NE(ports.mount, 0);
    EXPECT_EQ(Share("n", Drive(item), "\\share\\n"), 0);
    EXPECT_EQ(Share("n", Drive(item), "/share/n"), 15) << "converted to the same share path";
    EXPECT_EQ(Share("n", "\\\\server\\x", "\\share\\m"), 16);
    EXPECT_EQ(api.Unshare(u"\\share\\n"), 0);
    EXPECT_EQ(api.Unshare(u"\\share\\n"), 21);
    StopServer();
    EXPECT_EQ(Share("n", Drive(item), "\\share\\n"), 7);
}

TEST_F(SharesTest, StartRefusesRootsThatAreNoFolderBelowTheBase) {
    uint16_t port = FreePort();
    struct Case { std::string baseFolder; const char* root; };
    for (const Case& c : {Case{Drive(base) + "\\", "\\"}, Case{Drive(base) + "\\", "\\..\\"},
                          Case{base.string() + "/", "\\..\\"}}) {
        ASSERT_EQ(api.Init("127.0.0.1", port, c.baseFolder.c_str()), 0);
        EXPECT_EQ(api.Start(c.root, "/"), 4) << "base '" << c.baseFolder << "' root '" << c.root << "'";
    }
    EXPECT_STREQ(api.GetVantryServerErrorInfo(4), "[Start]Call Mount-Export path failed");
}

// A base folder in no form the system takes would give a server whose every
// handle is unreachable: Init refuses it, with the code of its only failure.
TEST_F(SharesTest, InitTakesBaseFoldersInDriveOrNativeFormOnly) {
    uint16_t port = FreePort();
    struct Case { std::string baseFolder; int32_t code; };
    const Case cases[] = {
        {Drive(base) + "\\", 0}, {base.string() + "/", 0}, {base.string(), 0},
        {"", 1}, {"base/relative", 1}, {"\\\\server\\share\\", 1}, {"\\", 1},
    };
    for (const Case& c : cases) EXPECT_EQ(api.Init("127.0.0.1", port, c.baseFolder.c_str()), c.code) << c.baseFolder;
    EXPECT_EQ(api.Init("127.0.0.1", port, nullptr), 1);
    ::setenv("VANTRY_DRIVES", "D=/nonexistent-drive", 1);
    EXPECT_EQ(api.Init("127.0.0.1", port, (base.string() + "/").c_str()), 1) << "below no mapped drive";
    ::unsetenv("VANTRY_DRIVES");
}

// An ordinary POSIX base folder and real path serve the client, and name the
// same items as their drive forms.
TEST_F(SharesTest, NativePathsServeTheSameItemsAsDriveForms) {
    ServerPorts ports = StartServer("\\share\\", "/vantry", base.string() + "/");
    ASSERT_NE(ports.mount, 0);
    fs::create_directory(base / "share" / "item");  // the placeholder a host keeps for a top-level item
    ASSERT_EQ(Share("item", item.string() + "/", "\\share\\item"), 0);
    ASSERT_EQ(Share("again", Drive(item), "\\share\\again"), 0);
    EXPECT_EQ(Share("rel", "relative/item", "\\share\\rel"), 16);
    ::setenv("VANTRY_DRIVES", "D=/nonexistent-drive", 1);
    EXPECT_EQ(Share("nodrive", item.string(), "\\share\\nodrive"), 16) << "below no mapped drive";
    ::unsetenv("VANTRY_DRIVES");

    auto handleOf = [&](const std::string& path) {
        auto reply = Mount(ports.mount, 1, path);
        if (!reply) return std::string("<no reply>");
        XdrReader body = reply->Body();
        if (body.U32() != 0) return std::string("<refused>");
        return body.String();
    };
    const std::string native = handleOf("\\share\\item"), drive = handleOf("\\share\\again");
    EXPECT_EQ(native.size(), 64u);
    EXPECT_EQ(native, drive) << "one item, one file handle";

    if (RunCommand("command -v nfs-ls").status != 0) GTEST_SKIP() << "nfs-ls is not installed";
    const std::string url = "nfs://127.0.0.1/vantry?version=3&nfsport=" + std::to_string(ports.nfs) +
                            "&mountport=" + std::to_string(ports.mount);
    CommandResult listed = RunCommand("nfs-ls -R '" + url + "'");
    ASSERT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find(" 4 item/note.txt"), std::string::npos) << listed.output;
}

TEST_F(SharesTest, ClientMountsTheAliasAndASharedItemAndTheHostHearsOfIt) {
    ServerPorts ports = StartServer("\\share\\", "/vantry", Drive(base) + "\\");
    ASSERT_NE(ports.mount, 0);
    api.SetCallbackFunction(Record);
    ASSERT_EQ(Share("item", Drive(item), "\\share\\item"), 0);

    RpcClient exports(ports.mount);
    auto listed = exports.Call(MakeCall(1, 100005, 3, 5));
    ASSERT_TRUE(listed);
    XdrReader body = listed->Body();
    std::vector<std::string> keys;
    while (body.U32() == 1) {
        keys.push_back(body.String());
        EXPECT_EQ(body.U32(), 1u);
        EXPECT_EQ(body.String(), "*");
        EXPECT_EQ(body.U32(), 0u);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"/vantry", "\\share\\item"}));

    auto root = Mount(ports.mount, 1, "/vantry");
    ASSERT_TRUE(root);
    XdrReader rootBody = root->Body();
    EXPECT_EQ(rootBody.U32(), 0u);
    EXPECT_EQ(rootBody.U32(), 64u);
    auto itemMount = Mount(ports.mount, 1, "\\share\\item", 1);
    ASSERT_TRUE(itemMount);
    XdrReader itemBody = itemMount->Body();
    EXPECT_EQ(itemBody.U32(), 0u);
    EXPECT_EQ(itemBody.Remaining(), 32u) << "version 1 handle";
    auto outside = Mount(ports.mount, 1, "/vantry/../../etc");
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->Body().U32(), 13u);
    ASSERT_TRUE(Mount(ports.mount, 3, "/vantry"));

    std::vector<std::string> events = Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], R"({ "type" : "Mount" , "ip" : "127.0.0.1" , "point" : "\share" })");
    EXPECT_EQ(events[1], R"({ "type" : "Mount" , "ip" : "127.0.0.1" , "point" : "\\?\)" + Drive(item) + R"(" })");
    EXPECT_EQ(events[2], R"({ "type" : "Umount" , "ip" : "127.0.0.1" , "point" : "\share"  })");
}

TEST_F(SharesTest, UnloadRemovesTheRootLocalFolderOnly) {
    ServerPorts ports = StartServer("\\share\\", "/", Drive(base) + "\\");
    ASSERT_NE(ports.mount, 0);
    std::ofstream(base / "share" / "staged.txt") << "x";
    fs::create_directory_symlink(item, base / "share" / "link");
    std::ofstream(base / "sibling.txt") << "stays";
    StopServer();
    api.Destroy();
    api.Unload();
    EXPECT_FALSE(fs::exists(base / "share"));
    EXPECT_TRUE(fs::exists(base / "sibling.txt"));
    EXPECT_TRUE(fs::exists(item / "note.txt")) << "a link inside is removed as a link";
}

// GETATTR of a handle through the NFS port; its status, or -1 without a reply.
int64_t GetAttrStatus(uint16_t nfsPort, const std::vector<uint8_t>& handle) {
    RpcClient client(nfsPort);
    auto reply = client.Call(MakeCall(21, 100003, 3, 1, XdrWriter().Opaque(handle.data(), uint32_t(handle.size())).bytes));
    if (!reply || reply->acceptStatus != 0) return -1;
    return reply->Body().U32();
}

std::vector<uint8_t> MountedHandle(const std::optional<Reply>& reply) {
    if (!reply) return {};
    XdrReader body = reply->Body();
    if (body.U32() != 0) return {};
    return body.Opaque();
}

TEST_F(SharesTest, AHandleOfAnEarlierLoadOfTheLibraryIsStale) {
    ServerPorts ports = StartServer("\\share\\", "/vantry", Drive(base) + "\\");
    ASSERT_NE(ports.nfs, 0);
    const std::vector<uint8_t> old = MountedHandle(Mount(ports.mount, 1, "/vantry"));
    ASSERT_EQ(old.size(), 64u);
    EXPECT_EQ(GetAttrStatus(ports.nfs, old), 0);

    StopServer();
    api.Destroy();
    api.Unload();
    ASSERT_TRUE(api.Load()) << dlerror();
    fs::create_directories(base / "share");  // the unload removed the root local folder
    ports = StartServer("\\share\\", "/vantry", Drive(base) + "\\");
    ASSERT_NE(ports.nfs, 0);
    const std::vector<uint8_t> fresh = MountedHandle(Mount(ports.mount, 1, "/vantry"));
    ASSERT_EQ(fresh.size(), 64u);
    EXPECT_TRUE(std::equal(old.begin(), old.begin() + 4, fresh.begin())) << "the same id in the new load";
    EXPECT_EQ(GetAttrStatus(ports.nfs, old), 70) << "NFS3ERR_STALE";
    EXPECT_EQ(GetAttrStatus(ports.nfs, fresh), 0);
}

// A host that takes an item back as soon as a client mounts.
decltype(&::Unshare) gUnshare = nullptr;
std::atomic<int64_t> gUnshared{-1};
int32_t UnshareOnMount(const char* text) {
    if (std::string(text).find("\"Mount\"") != std::string::npos) gUnshared.store(gUnshare(u"\\share\\item"));
    return 0;
}

TEST_F(SharesTest, AHostCallbackMayUnshareWhileTheServerHandlesTheMount) {
    ServerPorts ports = StartServer("\\share\\", "/vantry", Drive(base) + "\\");
    ASSERT_NE(ports.mount, 0);
    ASSERT_EQ(Share("item", Drive(item), "\\share\\item"), 0);
    gUnshare = api.Unshare;
    api.SetCallbackFunction(UnshareOnMount);
    const std::vector<uint8_t> handle = MountedHandle(Mount(ports.mount, 1, "\\share\\item"));
    ASSERT_EQ(handle.size(), 64u) << "the reply still arrives";
    EXPECT_EQ(gUnshared.load(), 0);
    EXPECT_EQ(GetAttrStatus(ports.nfs, handle), 70) << "the item is no longer shared";
    api.SetCallbackFunction(nullptr);
}

}  // namespace
