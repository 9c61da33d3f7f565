/*
 * Exercises the registry of shared folders from both sides: the host shares and unshares real
 * paths, and client paths are translated, examined and matched to the share they lie in. Each test
 * works in a temporary folder that VANTRY_DRIVES maps to drive letters, so Windows-style paths
 * reach real files. A server needs its base folder first, then the root export, then the root
 * share path, before anything can be shared. Share and Unshare run their checks in a fixed order
 * and return the code of the first that fails, or 0. Destroying the registry removes the root
 * local folder, which several tests rely on.
 */
#include "share/share_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/drive_paths.h"
#include "platform/item_status.h"
#include "share/export_paths.h"

namespace fs = std::filesystem;
using vantry::platform::ItemKind;
using vantry::share::ShareRegistry;
using vantry::share::ExportTable;

namespace {

struct Server {
    ExportTable exports;
    ShareRegistry registry{exports};  // destroyed first: its unload still sees the table
};

// A fresh folder under /tmp, removed afterwards; its folder c is drive C:,
// where the real paths of the cases lie (a share of nothing is refused), and
// D: is "/", so that the fresh folder has a drive path too.
class ShareRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string at once, because the setenv below may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv("VANTRY_DRIVES")) savedDrives_ = old;
        std::random_device random;
        // Two random numbers in the name keep test processes that run side by side out of each
        // other's folders.
        top_ = fs::temp_directory_path() / ("vantry-share-" + std::to_string(random()) + std::to_string(random()));
        // For a top folder /tmp/t this gives "C=/tmp/t/c,D=/". The final 1 makes setenv replace a
        // value that is already there.
        setenv("VANTRY_DRIVES", ("C=" + (top_ / "c").string() + ",D=/").c_str(), 1);
        fs::create_directories(top_ / "base");
        for (const char* folder : {"a", "b", "d", "e", "x", "same", "docs", "real"})
            fs::create_directories(DriveC() / folder);
        WriteFile(DriveC() / "docs" / "doc.txt");
    }
    // Runs after the test body, so servers held in its local variables have already unloaded while
    // the folder and the drive mapping still existed.
    void TearDown() override {
        std::error_code ignored;
        // The error_code form does not throw, so a folder that cannot be removed does not fail the
        // test or skip the restore below.
        fs::remove_all(top_, ignored);
        // A variable that was not set before is removed again rather than left behind as empty
        // text.
        if (savedDrives_) setenv("VANTRY_DRIVES", savedDrives_->c_str(), 1);
        else unsetenv("VANTRY_DRIVES");
    }

    fs::path DriveC() const { return top_ / "c"; }
    // The result is used without a check, so the path must have a drive form. Absolute paths do,
    // since D: stands for "/".
    static std::string Drive(const fs::path& path) { return *vantry::platform::FromNativePath(path.string()); }
    std::string Base() const { return Drive(top_ / "base"); }

    // A server after Init and a successful Start with the given root share path and alias.
    std::unique_ptr<Server> Started(const char* root = "\\share\\", const char* alias = "/") {
        // On the heap, so the table keeps the address the registry was built with, and a test can
        // choose the moment of the unload by calling reset().
        auto server = std::make_unique<Server>();
        // The base is given with a closing separator, which the registry drops: the root local
        // folder becomes Base() + "\share", with a single separator between them.
        server->registry.SetBaseFolder((Base() + "\\").c_str());
        // Must follow SetBaseFolder, since without a usable base the root is refused.
        EXPECT_TRUE(server->registry.AddRootExport(root, alias));
        server->registry.SetRootSharePath(root);
        return server;
    }

    static void WriteFile(const fs::path& path) { std::ofstream(path) << "x"; }

    fs::path top_;

private:
    std::optional<std::string> savedDrives_;
};

std::string Translated(const ShareRegistry& registry, const std::string& stored) {
    std::string local;
    return registry.TranslateToLocalPath(stored, &local) ? local : "<none>";
}

std::string TopOf(const ShareRegistry& registry, const std::string& local) {
    std::string top;
    return registry.ShareTopOf(local, &top) ? top : "<none>";
}

}  // namespace

TEST_F(ShareRegistryTest, ShareChecksInOrder) {
    struct Case {
        std::string fileName, realPath, sharePath;
        bool started;
        int64_t code;
    };
    const std::string longName = "\\share\\" + std::string(503, 'a');  // 510 bytes: arrives, but no item fits
    // 150 + 1 + 149 = 300 bytes, and "C:\" adds 3.
    const std::string longReal = std::string(150, 'r') + "\\" + std::string(149, 'r');  // 303 bytes with "C:\\"
    // The folder really exists, so the 16 expected for it comes from the length and not from a
    // missing path, which would give 27.
    fs::create_directories(DriveC() / std::string(150, 'r') / std::string(149, 'r'));
    const Case cases[] = {
        {"", "", "", false, 7},
        {"", "", "", true, 9},
        {std::string(511, 'n'), "C:\\d", "\\share\\x", true, 9},  // too long: arrives empty
        {"n", "", "", true, 10},
        {"n", "\\share\\", "", true, 11},
        {"n", "\\root\\", "", true, 11},
        {"n", "C:\\d", "", true, 12},
        {"n", "C:\\d", longName + "b", true, 12},
        {"n", "C:\\d", "share\\x", true, 13},
        {"n", "C:\\d", "\\share\\", true, 14},
        {"n", "C:\\d", "/share/", true, 14},  // converted first
        {"n", "C:\\d", "/root/", true, 14},
        {"n", "\\root\\x", "\\share\\x", true, 16},  // passes 11, refused as no drive path
        {"n", "\\\\server\\s", "\\share\\x", true, 16},
        {"n", "C:\\" + longReal, "\\share\\x", true, 16},
        {"n", "C:\\d", longName, true, 16},
        {"n", "C:\\d", "\\share\\x", true, 0},
        {"n", "C:\\d", "\\elsewhere\\x", true, 0},
    };
    for (const Case& c : cases) {
        // A new server for each row, or the second accepted use of \share\x would be refused as a
        // duplicate.
        auto server = Started();
        EXPECT_EQ(server->registry.ShareUtf8(c.fileName, c.realPath, c.sharePath, c.started), c.code)
            << c.fileName.substr(0, 8) << " | " << c.realPath.substr(0, 20) << " | " << c.sharePath.substr(0, 20);
        // A refused share leaves the tables as they were.
        if (c.code != 0) {
            // The one entry left is the root export that Started added.
            EXPECT_EQ(server->exports.Snapshot().size(), 1u);
        }
    }
}

// A real path with nothing there is refused with a code of its own (it was
// shared, and clients saw an empty entry they could not open); one whose
// status cannot be read stays a failed export.
TEST_F(ShareRegistryTest, ShareRefusesARealPathWithNothingThere) {
    // The link itself exists but its target does not. Sharing it must look at the target, hence
    // 27.
    fs::create_symlink(DriveC() / "gone", DriveC() / "dangling");
    struct Case {
        std::string realPath;
        int64_t code;
    };
    // Absence is reported alike for a missing name, a path below a file, a dead link and an
    // unmapped drive. The last three rows show that a folder, a file and a prefixed path with a
    // closing separator are accepted.
    const Case cases[] = {
        {"C:\\missing", 27},
        {"C:\\d\\missing", 27},
        {"C:/d/missing/deeper", 27},
        {"C:\\docs\\doc.txt\\below", 27},  // below a file
        {"C:\\dangling", 27},              // a link to nothing
        {"Q:\\unmapped", 27},              // a drive with no folder
        {Drive(DriveC() / "missing"), 27},  // the system's own form
        {"C:\\d", 0},
        {"C:\\docs\\doc.txt", 0},
        {"\\\\?\\C:\\d\\", 0},
    };
    for (const Case& c : cases) {
        auto server = Started();
        EXPECT_EQ(server->registry.ShareUtf8("n", c.realPath, "\\share\\n", true), c.code) << c.realPath;
        // Two entries are the root export and the new share; a refusal leaves the root alone.
        EXPECT_EQ(server->exports.Snapshot().size(), c.code == 0 ? 2u : 1u) << c.realPath;
    }
    // The checks before it come first.
    auto server = Started();
    EXPECT_EQ(server->registry.ShareUtf8("n", "C:\\missing", "\\share\\n", false), 7);
    EXPECT_EQ(server->registry.ShareUtf8("n", "C:\\missing", "\\share\\", true), 14);
    ASSERT_EQ(server->registry.ShareUtf8("n", "C:\\d", "\\share\\n", true), 0);
    // \share\n was taken one line above, so the duplicate check answers before anyone looks for
    // the missing folder.
    EXPECT_EQ(server->registry.ShareUtf8("n", "C:\\missing", "\\share\\n", true), 15);
    EXPECT_EQ(server->registry.ShareUtf8("n", "\\root\\missing", "\\share\\m", true), 16) << "in no form";
}

TEST_F(ShareRegistryTest, ShareNeedsTheRootTextsAndRefusesDuplicates) {
    auto server = Started();
    ShareRegistry& registry = server->registry;
    EXPECT_EQ(registry.Share(u"n", u"C:\\d", u"/share/a/b", true), 0);
    // Slashes were turned into backslashes when the first path was stored, so this names the same
    // share. The different real path does not help.
    EXPECT_EQ(registry.Share(u"n", u"C:\\e", u"\\share\\a\\b", true), 15);
    // A null text counts as an empty one and gets the code for a missing share path.
    EXPECT_EQ(registry.Share(u"n", u"C:\\e", nullptr, true), 12);

    // Empties the export table, the shared paths and the root texts together. Sharing then fails
    // with 8 even when the caller says the server is started.
    registry.ClearForStop();
    EXPECT_EQ(registry.Share(u"n", u"C:\\d", u"/share/c", false), 7);
    EXPECT_EQ(registry.Share(u"n", u"C:\\d", u"/share/c", true), 8);
    EXPECT_TRUE(server->exports.Snapshot().empty());
    EXPECT_EQ(registry.Unshare(u"\\share\\a\\b", true), 21) << "the shared paths are emptied too";
}

TEST_F(ShareRegistryTest, UnshareChecksInOrder) {
    auto server = Started();
    ShareRegistry& registry = server->registry;
    ASSERT_EQ(registry.ShareUtf8("a", "C:\\a", "/share/a", true), 0);
    // This path starts with a backslash and keeps its inner slash. /share/b/c is converted to
    // \share\b\c, a different text, and so gives 21 below.
    ASSERT_EQ(registry.ShareUtf8("b", "C:\\b", "\\share\\b/c", true), 0);  // kept as given
    struct Case {
        std::string sharePath;
        bool started;
        int64_t code;
    };
    // The steps run in order on one server: /share/a goes away once, and the second try finds
    // nothing and gives 21. The path of 7 + 504 = 511 bytes is one too long and counts as empty.
    const Case steps[] = {
        {"", false, 17},
        {"", true, 18},
        {"\\share\\" + std::string(504, 'x'), true, 18},
        {"share\\a", true, 19},
        {"/share/", true, 20},
        {"\\root\\", true, 20},
        {"/share/b/c", true, 21},
        {"\\share\\x", true, 21},
        {"/share/a", true, 0},
        {"/share/a", true, 21},
        {"\\share\\b/c", true, 0},
    };
    for (const Case& c : steps) EXPECT_EQ(registry.UnshareUtf8(c.sharePath, c.started), c.code) << c.sharePath;
    // Both shares are gone and the root export is left, since unsharing cannot name the root.
    EXPECT_EQ(server->exports.Snapshot().size(), 1u);
    EXPECT_EQ(registry.Unshare(u"/share/a", true), 21);
}

TEST_F(ShareRegistryTest, RootExportFollowsTheBaseFolder) {
    auto server = Started();
    EXPECT_EQ(server->registry.Separator(), '\\');
    EXPECT_EQ(server->registry.RootVirtualPath(), "\\share");
    EXPECT_EQ(server->registry.RootLocalFolder(), Base() + "\\share");
    using Entries = std::vector<std::pair<std::string, std::string>>;
    // The root alias "/" is stored as empty text, paired with the virtual path of the root.
    EXPECT_EQ(server->exports.Snapshot(), (Entries{{"", "\\share"}}));

    ASSERT_EQ(server->registry.ShareUtf8("doc.txt", "C:\\docs\\doc.txt", "\\share\\doc.txt", true), 0);
    EXPECT_EQ(server->exports.Snapshot(), (Entries{{"", "\\share"}, {"\\share\\doc.txt", "\\\\?\\C:\\docs\\doc.txt"}}));
}

TEST_F(ShareRegistryTest, BaseFolderChoosesTheSeparator) {
    struct Case {
        const char* base;
        char separator;
    };
    const Case cases[] = {
        {"C:\\data\\", '\\'}, {"C:/data", '/'}, {"C:data", '/'},  // a letter is no separator: kept
        {"\\\\?\\C:\\x", '\\'}, {"\\\\?\\C:/x", '/'},
        {"/tmp/", '\\'},  // kept in drive form, C:\tmp

    };
    ExportTable exports;
    ShareRegistry registry(exports);
    for (const Case& c : cases) {
        registry.SetBaseFolder(c.base);
        EXPECT_EQ(registry.Separator(), c.separator) << c.base;
    }
}

TEST_F(ShareRegistryTest, NativeBaseFolderIsKeptInDriveForm) {
    ExportTable exports;
    ShareRegistry registry(exports);
    // A native path is accepted too, closing slash included; afterwards the registry speaks of it
    // in drive form.
    ASSERT_TRUE(registry.SetBaseFolder(((top_ / "base").string() + "/").c_str()));
    ASSERT_TRUE(registry.AddRootExport("\\share\\", "/"));
    EXPECT_EQ(registry.RootLocalFolder(), Base() + "\\share");
    EXPECT_EQ(Translated(registry, "\\share\\a"), Base() + "\\share\\a");
    // Refused are a relative path, a network path, empty text and a lone separator, which is empty
    // once it is trimmed.
    for (const char* refused : {"relative/base", "\\\\server\\x", "", "\\"}) {
        EXPECT_FALSE(registry.SetBaseFolder(refused)) << refused;
        // The static check gives the same answer without a registry, so a folder can be tried
        // before one is set up.
        EXPECT_FALSE(ShareRegistry::IsUsableBaseFolder(refused)) << refused;
    }
    EXPECT_FALSE(registry.SetBaseFolder(nullptr));
    EXPECT_TRUE(registry.SetBaseFolder("C:\\other\\")) << "a refused folder changed nothing; a good one replaces it";
}

TEST_F(ShareRegistryTest, RefusesRootsThatAreNotFoldersBelowTheBase) {
    struct Case {
        const char* base;
        const char* root;
        bool accepted;
    };
    const std::string base = Base();
    // A root must leave at least one name once its separators are trimmed, and no part of it may
    // be "." or "..". Even \a\..\b is refused, although it would stay below the base.
    const Case cases[] = {
        {"", "\\share\\", false},          {"\\", "\\share\\", false},  // empty once the separator goes
        {base.c_str(), "\\", false},       {base.c_str(), "/", false},
        {base.c_str(), "\\\\", false},     {base.c_str(), "", false},
        {base.c_str(), "\\.\\", false},    {base.c_str(), "\\..\\x", false},
        {base.c_str(), "\\a\\..\\b", false}, {base.c_str(), ".", false},
        {base.c_str(), "\\share\\", true}, {base.c_str(), "share", true},
    };
    for (const Case& c : cases) {
        ExportTable exports;
        ShareRegistry registry(exports);
        registry.SetBaseFolder(c.base);
        EXPECT_EQ(registry.AddRootExport(c.root, "/"), c.accepted) << c.base << " | " << c.root;
        // A refused root adds no entry to the table, not even a partial one.
        EXPECT_EQ(exports.Snapshot().size(), c.accepted ? 1u : 0u);
    }
    ExportTable exports;
    ShareRegistry registry(exports);
    registry.SetBaseFolder(base.c_str());
    ASSERT_TRUE(registry.AddRootExport("share", "docs"));
    EXPECT_EQ(registry.RootVirtualPath(), "\\share");  // a separator put in front, nothing lost
    // The alias "docs" gets a slash in front. "/docs/" below loses its closing one and so meets
    // the same alias.
    EXPECT_EQ(exports.Snapshot().front().first, "/docs");
    EXPECT_FALSE(registry.AddRootExport("\\other", "/docs/"));  // the alias is taken
    // Takes back the table entry as well as the virtual path, so the alias /docs is free again for
    // the last call.
    registry.UndoRootExport();
    EXPECT_TRUE(exports.Snapshot().empty());
    EXPECT_EQ(registry.RootVirtualPath(), "");
    EXPECT_TRUE(registry.AddRootExport("\\share", "/docs"));
}

TEST_F(ShareRegistryTest, TranslatesStoredPaths) {
    fs::create_directories(top_ / "docs");
    const std::string docs = "\\\\?\\" + Drive(top_ / "docs");
    auto server = Started();
    ShareRegistry& registry = server->registry;
    ASSERT_EQ(registry.ShareUtf8("doc.txt", "C:\\docs\\doc.txt", "/share/doc.txt", true), 0);
    ASSERT_EQ(registry.ShareUtf8("docs", Drive(top_ / "docs"), "/share/docs", true), 0);
    const std::string rootLocal = Base() + "\\share";
    struct Case {
        std::string stored, local;
    };
    // A stored path that names a share goes to its real path, and one below a shared folder goes
    // inside that folder. Other paths below the root land in the root local folder. \sharex begins
    // with the same letters as \share but has no separator there, so it is not below the root.
    const Case cases[] = {
        {"\\share", rootLocal},
        {"\\share\\doc.txt", "\\\\?\\C:\\docs\\doc.txt"},
        {rootLocal + "\\doc.txt", "\\\\?\\C:\\docs\\doc.txt"},  // made virtual first
        {"\\share\\docs", docs},
        {"\\share\\docs\\a", docs + "\\a"},  // below a shared folder: inside the folder itself
        {rootLocal + "\\docs\\a\\b", docs + "\\a\\b"},  // also from inside its placeholder
        {"\\share\\doc.txt\\x", rootLocal + "\\doc.txt\\x"},  // below a file no item lies
        {"\\share\\other\\a", rootLocal + "\\other\\a"},  // below the root, no item: the root local folder
        {rootLocal + "\\new", rootLocal + "\\new"},
        {"\\sharex", "<none>"},
        {"\\other\\x", "<none>"},
        {docs + "\\a", "<none>"},  // already local
    };
    for (const Case& c : cases) EXPECT_EQ(Translated(registry, c.stored), c.local) << c.stored;

    // The same struct with another meaning: stored is a local path and local the top of the share
    // it lies in. The row docs + "x" shows again that a match must end at a separator.
    const Case tops[] = {
        {rootLocal + "\\x", rootLocal},
        {docs, docs},
        {docs + "\\a\\b", docs},
        {"\\\\?\\C:\\docs\\doc.txt", "\\\\?\\C:\\docs\\doc.txt"},
        {"\\\\?\\C:\\docs\\doc.txt\\x", "<none>"},  // nothing lies below a file
        {docs + "x", "<none>"},
        {"\\\\?\\C:\\other", "<none>"},
    };
    for (const Case& c : tops) EXPECT_EQ(TopOf(registry, c.stored), c.local) << c.stored;
    ASSERT_EQ(registry.UnshareUtf8("/share/docs", true), 0);
    // The folder is still on disk, but without its share it has no top any more.
    EXPECT_EQ(TopOf(registry, docs + "\\a"), "<none>");
}

// A listing skips the check per child where the registry vouches for a
// whole folder: every child it vouches for must translate to itself and lie
// in the folder's share, and a plain folder must be vouched for.
TEST_F(ShareRegistryTest, VouchesForAFolderOnlyWhereEveryChildNamesItself) {
    // The layout nests shares: docs is shared, and so are doc.txt and sub inside it, while other
    // is a plain folder.
    fs::create_directories(top_ / "docs" / "sub");
    fs::create_directories(top_ / "docs" / "other");
    WriteFile(top_ / "docs" / "doc.txt");
    fs::create_directories(top_ / "base" / "share" / "plain");
    auto server = Started();
    ShareRegistry& registry = server->registry;
    const std::string rootLocal = Base() + "\\share";
    ASSERT_EQ(registry.ShareUtf8("doc.txt", Drive(top_ / "docs" / "doc.txt"), "/share/doc.txt", true), 0);
    ASSERT_EQ(registry.ShareUtf8("docs", Drive(top_ / "docs"), "/share/docs", true), 0);
    ASSERT_EQ(registry.ShareUtf8("sub", Drive(top_ / "docs" / "sub"), "/share/sub", true), 0);
    // The tops are read back from the registry, so the cases below compare with the text it really
    // keeps.
    const std::string docs = TopOf(registry, "\\\\?\\" + Drive(top_ / "docs"));
    const std::string sub = TopOf(registry, "\\\\?\\" + Drive(top_ / "docs" / "sub"));
    // The innermost share wins: a path in sub belongs to sub, although docs contains it too.
    ASSERT_NE(docs, sub);
    const struct {
        std::string folder, top;
        bool vouched;
    } cases[] = {
        {rootLocal, rootLocal, false},  // the placeholders name items elsewhere
        {rootLocal + "\\plain", rootLocal, true},
        {docs, docs, false},  // doc.txt and sub are tops of shares of their own
        {docs + "\\other", docs, true},
        {sub, sub, true},
        {sub + "\\deeper", sub, true},
        {sub + "\\deeper", docs, false},  // not the folder's own share
        {docs + "\\", docs, false},      // a child path would hold two separators
        {"\\share\\plain", rootLocal, false},  // a virtual path translates
        {"\\\\?\\C:\\elsewhere", rootLocal, false},  // in no share
    };
    const std::string children[] = {"x", "doc.txt", "docs", "sub", "other", "plain", "share"};
    // The root local folder cannot be vouched for because its child docs leads to the shared
    // folder elsewhere. For plain no child is a share, so a listing may use each child path as it
    // stands.
    for (const auto& c : cases) {
        const bool vouched = registry.ChildrenNameThemselves(c.folder, c.top);
        EXPECT_EQ(vouched, c.vouched) << c.folder << " in " << c.top;
        if (!vouched) continue;
        // The names include those of real shares, such as docs and sub, to catch a folder vouched
        // for wrongly. The children need not exist, since these lookups go by the text of the
        // path.
        for (const std::string& name : children) {
            const std::string child = c.folder + "\\" + name;
            const std::string translated = Translated(registry, child);
            EXPECT_TRUE(translated == "<none>" || translated == child) << child;
            EXPECT_EQ(TopOf(registry, child), c.top) << child;
        }
    }
}

TEST_F(ShareRegistryTest, MountTargetsMustExistInsideACurrentShare) {
    using vantry::share::MountTarget;
    fs::create_directories(top_ / "base" / "share" / "sub");
    fs::create_directories(top_ / "docs" / "inner");
    // Through this link docs can be reached from within the root share without going through its
    // own share.
    fs::create_directory_symlink(top_ / "docs", top_ / "base" / "share" / "link");
    auto server = Started();
    ShareRegistry& registry = server->registry;
    ASSERT_EQ(registry.ShareUtf8("docs", Drive(top_ / "docs"), "/share/docs", true), 0);
    const std::string docs = "\\\\?\\" + Drive(top_ / "docs");
    struct Case { std::string resolved; MountTarget target; };
    // Refused and missing are kept apart. \share\link\inner exists on disk, yet it is refused
    // because a link below the top leads there. A path that is inside a share but absent counts as
    // missing, at whatever depth the absence begins.
    const Case cases[] = {
        {"\\share", MountTarget::kExists},
        {"\\share\\sub", MountTarget::kExists},
        {"\\share\\missing", MountTarget::kMissing},
        {"\\share\\sub\\missing\\deeper", MountTarget::kMissing},
        {docs, MountTarget::kExists},
        {docs + "\\inner", MountTarget::kExists},
        {docs + "\\gone", MountTarget::kMissing},
        {"\\share\\link\\inner", MountTarget::kRefused},  // only through a link below the top
        {"\\\\?\\" + Drive(top_), MountTarget::kRefused},  // in no share
    };
    for (const Case& c : cases) EXPECT_EQ(registry.Examine(c.resolved), c.target) << c.resolved;
    ASSERT_EQ(registry.UnshareUtf8("/share/docs", true), 0);
    // This path existed as a target above. The folder has not changed, only its share is gone, so
    // a mount must now be turned away.
    EXPECT_EQ(registry.Examine(docs), MountTarget::kRefused) << "unshared";
}

TEST_F(ShareRegistryTest, ItemsFollowTheRootSharePath) {
    // The root is given without its closing separator here, unlike in the other tests; items below
    // it must still be found.
    auto server = Started("\\share", "/");
    ShareRegistry& registry = server->registry;
    // The name keeps its separator, the full path gets none added.
    ASSERT_EQ(registry.ShareUtf8("doc.txt", "C:\\docs\\doc.txt", "\\share\\doc.txt", true), 0);
    EXPECT_EQ(Translated(registry, "\\share\\doc.txt"), "\\\\?\\C:\\docs\\doc.txt");

    // Outside the root share path: an export entry but no item.
    ASSERT_EQ(registry.ShareUtf8("x", "C:\\x", "\\elsewhere\\x", true), 0);
    // The three entries are the root, doc.txt and \elsewhere\x.
    EXPECT_EQ(server->exports.Snapshot().size(), 3u);
    EXPECT_EQ(Translated(registry, "\\elsewhere\\x"), "<none>");
    ASSERT_EQ(registry.UnshareUtf8("\\elsewhere\\x", true), 0);
    EXPECT_EQ(server->exports.Snapshot().size(), 2u);

    // One real path under two share paths: unsharing one leaves the other.
    ASSERT_EQ(registry.ShareUtf8("a", "C:\\same", "\\share\\a", true), 0);
    ASSERT_EQ(registry.ShareUtf8("b", "C:\\same", "\\share\\b", true), 0);
    // Unsharing goes by the share path. Looking up the real path C:\same instead could remove the
    // entry of \share\a.
    ASSERT_EQ(registry.UnshareUtf8("\\share\\b", true), 0);
    EXPECT_EQ(Translated(registry, "\\share\\a"), "\\\\?\\C:\\same");
    ASSERT_EQ(registry.UnshareUtf8("\\share\\a", true), 0);
    // Without an item the path is still below the root, so it falls back to the root local folder
    // instead of failing.
    EXPECT_EQ(Translated(registry, "\\share\\a"), Base() + "\\share\\a");  // no item any more
}

// Links are followed, so a link to a folder counts as a folder. A file and a missing path give the
// same kind, so this answer alone cannot tell whether something is there.
TEST_F(ShareRegistryTest, ReadsItemKinds) {
    fs::create_directories(top_ / "folder");
    WriteFile(top_ / "file");
    fs::create_directory_symlink(top_ / "folder", top_ / "link");
    EXPECT_EQ(vantry::platform::ReadItemKind(Drive(top_ / "folder")), ItemKind::kFolder);
    EXPECT_EQ(vantry::platform::ReadItemKind(Drive(top_ / "link")), ItemKind::kFolder);
    EXPECT_EQ(vantry::platform::ReadItemKind(Drive(top_ / "file")), ItemKind::kFileOrMissing);
    EXPECT_EQ(vantry::platform::ReadItemKind(Drive(top_ / "missing")), ItemKind::kFileOrMissing);
    EXPECT_EQ(vantry::platform::ReadItemKind(Drive(top_ / "file") + "\\below"), ItemKind::kFileOrMissing);
    EXPECT_EQ(vantry::platform::ReadItemKind("Q:\\unmapped"), ItemKind::kFileOrMissing);

    // A status that cannot be read for another reason (here a loop of links) refuses the share.
    fs::create_symlink(top_ / "loop-b", top_ / "loop-a");
    // Each link points to the other, so following them never reaches an item and the system
    // reports an error other than "not found".
    fs::create_symlink(top_ / "loop-a", top_ / "loop-b");
    const std::string loop = Drive(top_ / "loop-a");
    EXPECT_EQ(vantry::platform::ReadItemKind(loop), ItemKind::kError);
    auto server = Started();
    // The code is 16 and not 27: an unreadable status does not prove that nothing is there.
    EXPECT_EQ(server->registry.ShareUtf8("loop", loop, "\\share\\loop", true), 16);
    EXPECT_EQ(server->exports.Snapshot().size(), 1u);
}

TEST_F(ShareRegistryTest, UnloadRemovesTheRootLocalFolderButNoLinkTarget) {
    const fs::path outside = top_ / "outside";
    fs::create_directories(outside / "deep");
    WriteFile(outside / "keep.txt");
    const fs::path rootLocal = top_ / "base" / "share";
    fs::create_directories(rootLocal / "sub" / "subsub");
    WriteFile(rootLocal / "a.txt");
    WriteFile(rootLocal / "sub" / "subsub" / "b.txt");
    // Links inside the tree lead to a folder and to a file outside it. The unload has to remove
    // the links as links and must not descend into what they point to.
    fs::create_directory_symlink(outside, rootLocal / "sub" / "escape");
    fs::create_symlink(outside / "keep.txt", rootLocal / "keep-link");

    // Destroying the server runs the unload at once, before the checks below.
    Started().reset();
    // symlink_status looks at the name itself. Plain exists would follow a link and report a dead
    // one left behind as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(rootLocal)));
    EXPECT_TRUE(fs::exists(top_ / "base"));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(outside / "deep"));
}

TEST_F(ShareRegistryTest, UnloadLeavesWhatIsNoFolderBelowTheBase) {
    const fs::path outside = top_ / "outside";
    fs::create_directories(outside / "share");
    WriteFile(outside / "keep.txt");
    WriteFile(outside / "share" / "keep.txt");
    // The root local folder itself a link, or reached through one.
    fs::create_directory_symlink(outside, top_ / "base" / "share");
    // With this link the root \via\share names a real folder, outside/share, which is not below
    // the base although its text says so.
    fs::create_directory_symlink(outside, top_ / "base" / "via");
    Started("\\share\\").reset();
    Started("\\via\\share").reset();
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(outside / "share" / "keep.txt"));
    // The link itself stays as well: the unload leaves the whole place alone when it is no real
    // folder.
    EXPECT_TRUE(fs::is_symlink(top_ / "base" / "share"));

    // A root local folder that does not exist is no error.
    Started("\\missing\\").reset();
    // A failed start takes its root back: nothing to remove at unload.
    fs::create_directories(top_ / "base" / "kept");
    WriteFile(top_ / "base" / "kept" / "file");
    {
        // In a block of its own, so the registry is destroyed before the file is looked for.
        Server server;
        server.registry.SetBaseFolder(Base().c_str());
        ASSERT_TRUE(server.registry.AddRootExport("\\kept", "/"));
        // After this the registry has no root, so its destructor has no folder to remove and the
        // file in kept survives.
        server.registry.UndoRootExport();
    }
    EXPECT_TRUE(fs::exists(top_ / "base" / "kept" / "file"));
}

TEST_F(ShareRegistryTest, HostChangesAndClientReadsRunConcurrently) {
    // Sharing checks that the real path exists, so each of the 300 folders has to be there before
    // the threads start.
    for (int i = 0; i < 300; ++i) fs::create_directories(DriveC() / "real" / std::to_string(i));
    auto server = Started();
    ShareRegistry& registry = server->registry;
    const std::string rootLocal = registry.RootLocalFolder();
    // Readers go on until both writers have counted this down, so they read as long as changes are
    // being made.
    std::atomic<int> writersLeft{2};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int writer = 0; writer < 2; ++writer) {
        threads.emplace_back([&, writer] {
            for (int i = 0; i < 300; ++i) {
                // Each writer cycles through eight names of its own: for writer 0, rounds 1 and 9
                // both use /share/w0_1. The name is unshared before it comes round again, so
                // neither call should ever fail. Both writers may share the same real folder at
                // one time under different names.
                const std::string share = "/share/w" + std::to_string(writer) + "_" + std::to_string(i % 8);
                if (registry.ShareUtf8("n", "C:\\real\\" + std::to_string(i), share, true) != 0) ++failures;
                if (registry.UnshareUtf8(share, true) != 0) ++failures;
            }
            --writersLeft;
        });
    }
    for (int reader = 0; reader < 2; ++reader) {
        threads.emplace_back([&] {
            while (writersLeft.load() > 0) {
                // The root export matches at any moment, so the result is the same virtual path
                // whether or not w0_1 is shared just then.
                vantry::share::MountResolution r = vantry::share::ResolveRequestedPath("/w0_1/x", server->exports);
                if (!r.matched || r.localPath != "\\share\\w0_1\\x") ++failures;
                auto entries = server->exports.Snapshot();
                // The root entry comes first and must be in each snapshot, however many shares
                // come and go.
                if (entries.empty() || entries.front().first != "") ++failures;
                if (Translated(registry, "\\share") != rootLocal) ++failures;
                // Either answer is right: the real folder while w1_3 is shared, the root local
                // folder otherwise. Finding none would mean a half-made change was seen.
                if (Translated(registry, "\\share\\w1_3") == "<none>") ++failures;
                std::string top;
                // The result is ignored, as folder 5 may or may not be shared at this moment. The
                // call is made to run alongside the writers.
                registry.ShareTopOf("\\\\?\\C:\\real\\5", &top);
            }
        });
    }
    // Joined before the counter is read and before the server the threads refer to is destroyed.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Each share was undone by its writer, so the root export alone is left.
    EXPECT_EQ(server->exports.Snapshot().size(), 1u);
}
