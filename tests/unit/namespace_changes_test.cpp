/*
 * Runs the namespace changes of ItemRef (create, remove, rename, link) on real files and checks
 * that they keep Windows rules on a POSIX system. A test lays out its items with std::filesystem
 * or system calls on local paths, runs the change through an opened reference, then compares the
 * returned flag and LastCrtError, and looks at the disk again without the code under test. Success
 * is expected to leave kCrtNoError behind. Tables of cases run in order on one folder, so a later
 * case often relies on what an earlier one moved or removed. The folder "outside" shows whether a
 * change escaped through a link.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_services.h"
#include "unit/file_services_fixture.h"

namespace vantry::platform {
namespace {

// The literal is split after \xA9 because a hex escape takes in all hex digits that follow, and
// the "e" of "es" would be one of them.
const std::string kNonAscii = "donn\xC3\xA9" "es-\xE6\x97\xA5\xE6\x9C\xAC";  // données-日本

class NamespaceChangesTest : public FileServicesTest {
public:
    // Looks at the entry itself and does not follow a link, so a dangling link counts as present.
    // A lookup that fails for another reason than absence, such as a folder that may not be
    // searched, counts as present too.
    bool Present(const std::string& relative) const {
        std::error_code ignored;
        return fs::symlink_status(Local(relative), ignored).type() != fs::file_type::not_found;
    }

    // Follows links, and gives an empty string for a file that cannot be opened.
    std::string Content(const std::string& relative) const {
        std::ifstream in(Local(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A folder "outside" holding a file that no operation below the share may reach.
    void MakeOutsideFolder() const {
        fs::create_directories(folder_ / "outside");
        std::ofstream(folder_ / "outside" / "keep.txt") << "keep";
    }

    bool OutsideIntact() const { return fs::exists(folder_ / "outside" / "keep.txt"); }

    // One removal per named item: whether it went, and why not.
    struct Removal {
        const char* name;
        bool removed;
        int error;
    };
    // Takes the removal as a member pointer so that files and folders share one check. An item
    // must still be there after a refusal, unless the error says it never was: "folder" refused
    // with kCrtAccessDenied must be present, "missing" with kCrtNoEntry must not.
    void ExpectRemovals(const std::vector<Removal>& cases, bool (ItemRef::*remove)() const) const {
        for (const Removal& c : cases) {
            EXPECT_EQ((Open(c.name).*remove)(), c.removed) << c.name;
            EXPECT_EQ(LastCrtError(), c.error) << c.name;
            EXPECT_EQ(Present(c.name), !c.removed && c.error != kCrtNoEntry) << c.name;
        }
    }
};

TEST_F(NamespaceChangesTest, RemoveFileTakesFilesAndLinksButNotFolders) {
    MakeOutsideFolder();
    MakeFile("file");
    MakeFile("readonly");
    // POSIX lets a file without write permission be unlinked, as only the folder's permission
    // counts. The refusal expected below therefore has to come from the code under test.
    fs::permissions(Local("readonly"), fs::perms::owner_read);
    fs::create_directory(Local("folder"));
    fs::create_symlink("file", Local("link_to_file"));
    fs::create_directory_symlink(folder_ / "outside", Local("link_to_folder"));
    ASSERT_EQ(mkfifo(Local("fifo").c_str(), 0666), 0);

    // The link goes before the file it points to, so the later success for "file" also shows that
    // removing the link left its target alone.
    ExpectRemovals({
        {"link_to_file", true, kCrtNoError},
        {"link_to_folder", true, kCrtNoError},
        {"file", true, kCrtNoError},
        {"fifo", true, kCrtNoError},
        {"readonly", false, kCrtAccessDenied},
        {"folder", false, kCrtAccessDenied},
        {"missing", false, kCrtNoEntry},
    }, &ItemRef::RemoveFile);
    EXPECT_TRUE(OutsideIntact());
    // Cleared first, as the removal of a read-only file asks.
    ItemRef readonly = Open("readonly");
    // 0x180 is 0600 in octal, the owner's read and write bits. With write permission back, the
    // same reference can remove the file.
    ASSERT_TRUE(readonly.ChangeWritePermission(0x180));
    EXPECT_TRUE(readonly.RemoveFile());
    EXPECT_FALSE(Present("readonly"));
}

TEST_F(NamespaceChangesTest, CreateFolderNeverReusesOrFollowsWhatIsThere) {
    MakeFile("file");
    fs::create_directory(Local("folder"));
    // The link's target does not exist. A creation that followed the link would make
    // "made_through_link", which is checked for after the loop.
    fs::create_symlink("made_through_link", Local("dangling"));
    for (const char* name : {"file", "folder", "dangling"}) {
        EXPECT_FALSE(Open(name).CreateFolder()) << name;
        EXPECT_EQ(LastCrtError(), kCrtExists) << name;
    }
    EXPECT_FALSE(Present("made_through_link"));
    for (const std::string& name : {std::string("new"), kNonAscii}) {
        EXPECT_TRUE(Open(name).CreateFolder()) << LastCrtError();
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(Local(name)))) << name;
    }
}

TEST_F(NamespaceChangesTest, RemoveEmptyFolderOnlyEmptyFoldersAndFolderLinks) {
    MakeOutsideFolder();
    fs::create_directory(Local("empty"));
    MakeFile("full/f");
    MakeFile("file");
    fs::create_directory(Local("readonly"));
    // An empty folder without the write bit. The system's own rmdir would take it, so this refusal
    // too must come from the code under test.
    fs::permissions(Local("readonly"), fs::perms::owner_read | fs::perms::owner_exec);
    fs::create_directory_symlink(folder_ / "outside", Local("link_to_folder"));
    fs::create_symlink("file", Local("link_to_file"));

    // For links, the kind of the target decides: a link to a folder goes as an empty folder would,
    // even though "outside" has content, while a link to a file is no directory.
    ExpectRemovals({
        {"empty", true, kCrtNoError},
        {"link_to_folder", true, kCrtNoError},
        {"full", false, kCrtNotEmpty},
        {"file", false, kCrtNotDirectory},
        {"link_to_file", false, kCrtNotDirectory},
        {"readonly", false, kCrtAccessDenied},
        {"missing", false, kCrtNoEntry},
    }, &ItemRef::RemoveEmptyFolder);
    EXPECT_TRUE(OutsideIntact());
    EXPECT_TRUE(Present("full/f"));
}

TEST_F(NamespaceChangesTest, TreeRemovalTakesEverythingBelowAndNoLinkTarget) {
    MakeOutsideFolder();
    MakeFile("tree/a.txt");
    MakeFile("tree/sub/b.txt");
    MakeFile("tree/sub/deeper/" + kNonAscii);
    MakeFile("tree/sub/readonly.txt");
    fs::permissions(Local("tree/sub/readonly.txt"), fs::perms::owner_read);
    fs::create_directory(Local("tree/empty"));
    fs::create_directory_symlink(folder_ / "outside", Local("tree/link_to_outside"));
    // Both links lead outside the share, one to a folder and one to a file. Following either
    // during the removal would cost keep.txt, which is looked for at the end.
    fs::create_symlink(folder_ / "outside" / "keep.txt", Local("tree/sub/link_to_file"));
    // Read-only folders are made emptiable first, as the Windows removal clears the attribute.
    fs::permissions(Local("tree/sub"), fs::perms::owner_read | fs::perms::owner_exec);

    // A set because the order among siblings is not fixed. The insert also catches a path that is
    // reported a second time.
    std::set<std::string> reported;
    ASSERT_TRUE(Open("tree").RemoveTree([&](const std::string& path) {
        EXPECT_TRUE(reported.insert(path).second) << "reported twice: " << path;
    })) << LastCrtError();
    EXPECT_FALSE(Present("tree"));
    EXPECT_TRUE(OutsideIntact());
    // Ten entries in Windows form: every file, link and folder, with "tree" itself among them. The
    // links are reported under their own names and nothing behind them is. The read-only file goes
    // as well, although RemoveFile alone would refuse it.
    const std::set<std::string> expected = {
        Windows("tree/a.txt"),          Windows("tree/sub/b.txt"),         Windows("tree/sub/deeper/" + kNonAscii),
        Windows("tree/sub/deeper"),     Windows("tree/sub/readonly.txt"),  Windows("tree/sub/link_to_file"),
        Windows("tree/sub"),            Windows("tree/empty"),             Windows("tree/link_to_outside"),
        Windows("tree"),
    };
    EXPECT_EQ(reported, expected);
}

TEST_F(NamespaceChangesTest, TreeRemovalOfALinkOrAFile) {
    MakeOutsideFolder();
    MakeFile("file");
    fs::create_directory_symlink(folder_ / "outside", Local("link"));
    std::vector<std::string> reported;
    auto record = [&](const std::string& path) { reported.push_back(path); };
    EXPECT_TRUE(Open("link").RemoveTree(record));
    EXPECT_FALSE(Present("link"));
    EXPECT_TRUE(OutsideIntact());
    // A link given as the top is removed as a single entry, and nothing of the folder behind it is
    // reported.
    EXPECT_EQ(reported, std::vector<std::string>{Windows("link")});

    EXPECT_FALSE(Open("file").RemoveTree(record));
    EXPECT_EQ(LastCrtError(), kCrtNotDirectory);
    EXPECT_TRUE(Present("file"));
    EXPECT_FALSE(Open("missing").RemoveTree(record));
    EXPECT_EQ(LastCrtError(), kCrtNoEntry);
    // Still the one report from the link: the two refused removals reported nothing.
    EXPECT_EQ(reported.size(), 1u);
}

TEST_F(NamespaceChangesTest, TreeRemovalHasNoDepthOrPathLengthLimit) {
    // Made through descriptors: the deepest folders have paths far beyond PATH_MAX.
    const std::string level(40, 'd');
    // With PATH_MAX at 4096, as on Linux, this is 8192 / 41 = 199 levels, each adding 40 letters
    // and a separator. The deepest path is then about twice as long as a single system call
    // accepts.
    const int depth = (2 * PATH_MAX) / int(level.size() + 1);
    fs::create_directory(Local("deep"));
    int fd = open(Local("deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        // Each level is made relative to the descriptor of the one above, so no long path is ever
        // passed. The parent is closed as soon as the child is open, which keeps one descriptor in
        // use however deep the chain gets.
        ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0) << i;
        int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(next, 0) << i;
        fd = next;
    }
    int file = openat(fd, "bottom.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    close(file);
    close(fd);

    size_t count = 0;
    size_t longest = 0;
    ASSERT_TRUE(Open("deep").RemoveTree([&](const std::string& path) {
        ++count;
        longest = std::max(longest, path.size());
    })) << LastCrtError();
    EXPECT_FALSE(Present("deep"));
    // For 199 levels that makes 201 reports.
    EXPECT_EQ(count, size_t(depth) + 2);  // every level, the file and "deep" itself
    // The reported paths are whole ones, although no system call could take the longest of them.
    EXPECT_GT(longest, size_t(PATH_MAX));
}

TEST_F(NamespaceChangesTest, TreeRemovalStopsWhenTheTreeIsMovedAway) {
    MakeOutsideFolder();
    MakeFile("tree/a/b/file.txt");
    bool moved = false;
    // Halfway through, another program moves the folder being emptied out of the tree.
    EXPECT_FALSE(Open("tree").RemoveTree([&](const std::string& path) {
        // The first report is for file.txt, since no folder above it is empty yet. The move is
        // made once; on a later report "tree/a" would no longer be there and the rename would
        // throw.
        if (moved) return;
        moved = true;
        fs::rename(Local("tree/a"), folder_ / "outside" / "a");
    }));
    EXPECT_TRUE(moved);
    EXPECT_EQ(LastCrtError(), kCrtAccessDenied);
    // It never climbs into the folder the tree was moved to.
    EXPECT_TRUE(fs::is_directory(folder_ / "outside" / "a"));
    // Going up through ".." from the moved folder would lead into "outside" and put keep.txt at
    // risk.
    EXPECT_TRUE(OutsideIntact());
    EXPECT_TRUE(Present("tree"));
}

// Runs `work` where permission bits bind: as root, on a thread of its own
// whose file-system user is "nobody" (which drops the override of permission
// checks for that thread only).
void WithoutPermissionOverride(const std::function<void()>& work) {
    // Permission bits already bind for an ordinary user, so the work runs on the calling thread.
    if (geteuid() != 0) {
        work();
        return;
    }
    std::thread worker([&] {
        // On Linux the file-system user belongs to the thread, so the rest of the test process
        // keeps its rights.
        setfsuid(65534);
        work();
        setfsuid(0);
    });
    // The work writes to the caller's locals by reference, so the thread has to end before this
    // function returns.
    worker.join();
}

TEST_F(NamespaceChangesTest, TreeRemovalReportsAFolderItCannotList) {
    MakeFile("tree/locked/inside.txt");
    MakeFile("tree/other.txt");
    // As root, the items are handed to user 65534, the one the worker thread acts as, so that the
    // missing bits on "locked" are what stops it and not foreign ownership. An ordinary user
    // cannot give files away, hence the expected -1, and already owns them.
    for (const char* relative : {"tree", "tree/locked", "tree/locked/inside.txt", "tree/other.txt"})
        ASSERT_EQ(lchown(Local(relative).c_str(), 65534, 65534), geteuid() == 0 ? 0 : -1) << relative;
    // Taken away last, after the file inside has been made and the owners set.
    fs::permissions(Local("tree/locked"), fs::perms::none);

    ItemRef tree = Open("tree");
    bool removed = true;
    int error = kCrtNoError;
    // Carries the outcome of the probe out of the work. GTEST_SKIP leaves only the function it
    // stands in, so it has to be used in the test body and not inside the lambda.
    bool binding = true;
    WithoutPermissionOverride([&] {
        // A kernel or sandbox that ignores the switch would let the listing pass.
        int probe = open(Local("tree/locked").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (probe >= 0) {
            close(probe);
            binding = false;
            return;
        }
        removed = tree.RemoveTree();
        // Read within the work, on the same thread as the removal and directly after it.
        error = LastCrtError();
    });
    if (!binding) GTEST_SKIP() << "permission bits do not bind here, so no folder is unlistable";
    EXPECT_FALSE(removed);
    EXPECT_EQ(error, kCrtAccessDenied);
    EXPECT_TRUE(Present("tree/locked/inside.txt"));
}

TEST_F(NamespaceChangesTest, TheTopOfAShareIsNeverRemovedRenamedOrReplaced) {
    MakeFile("f");
    ItemRef top;
    ASSERT_EQ(OpenBeneath(kTop, kTop, &top), WalkResult::kOk);
    ItemRef elsewhere = Open("elsewhere");
    // The top is tried both as the item being changed and as the target of a rename or hard link.
    // CreateFolder gives access denied here, not kCrtExists as for an ordinary folder that is
    // already there.
    const std::vector<std::pair<const char*, std::function<bool()>>> changes = {
        {"RemoveFile", [&] { return top.RemoveFile(); }},
        {"RemoveEmptyFolder", [&] { return top.RemoveEmptyFolder(); }},
        {"RemoveTree", [&] { return top.RemoveTree(); }},
        {"CreateFolder", [&] { return top.CreateFolder(); }},
        {"RenameTo", [&] { return top.RenameTo(elsewhere); }},
        {"RenameOnto", [&] { return Open("f").RenameTo(top); }},
        {"CreateHardLink", [&] { return Open("f").CreateHardLink(top); }},
        {"CreateSymbolicLink", [&] { return top.CreateSymbolicLink("f"); }},
    };
    for (const auto& [name, change] : changes) {
        EXPECT_FALSE(change()) << name;
        EXPECT_EQ(LastCrtError(), kCrtAccessDenied) << name;
    }
    EXPECT_TRUE(Present("f"));
    EXPECT_FALSE(Present("elsewhere"));
}

TEST_F(NamespaceChangesTest, RenameMovesEntriesAndNeverReplaces) {
    MakeOutsideFolder();
    MakeFile("a.txt", "A");
    MakeFile("b.txt", "B");
    MakeFile("folder/inner.txt", "inner");
    fs::create_directory(Local("other"));
    fs::create_directory_symlink(folder_ / "outside", Local("link"));

    struct Case {
        const char* from;
        const char* to;
        bool renamed;
        int error;
    };
    // Order matters: "a.txt" is refused twice before it moves, and "folder" has already gone to
    // "other/moved" when the last case looks for it.
    const Case cases[] = {
        {"a.txt", "b.txt", false, kCrtExists},   // remove the target first
        {"a.txt", "folder", false, kCrtExists},
        {"missing", "c.txt", false, kCrtNoEntry},
        {"a.txt", "other/a.txt", true, kCrtNoError},
        {"folder", "other/moved", true, kCrtNoError},
        {"link", "other/link", true, kCrtNoError},  // the link moves, not what it points to
        {"folder", "folder2", false, kCrtNoEntry},  // gone already
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Open(c.from).RenameTo(Open(c.to)), c.renamed) << c.from << " -> " << c.to;
        EXPECT_EQ(LastCrtError(), c.error) << c.from << " -> " << c.to;
    }
    EXPECT_EQ(Content("b.txt"), "B");
    EXPECT_EQ(Content("other/a.txt"), "A");
    EXPECT_EQ(Content("other/moved/inner.txt"), "inner");
    EXPECT_TRUE(fs::is_symlink(Local("other/link")));
    EXPECT_TRUE(OutsideIntact());
    // Despite its name this folder is created here, then moved to another non-ASCII name inside
    // "other".
    EXPECT_TRUE(Open(kNonAscii + "-missing").CreateFolder());
    EXPECT_TRUE(Open(kNonAscii + "-missing").RenameTo(Open("other/" + kNonAscii)));
    EXPECT_TRUE(fs::is_directory(Local("other/" + kNonAscii)));
}

TEST_F(NamespaceChangesTest, RenameOntoItselfLeavesItAloneAndCaseOnlyRenamesWork) {
    MakeFile("same.txt", "content");
    // Source and target are the same entry, so nothing counts as being replaced and the rename
    // succeeds.
    EXPECT_TRUE(Open("same.txt").RenameTo(Open("same.txt"))) << LastCrtError();
    EXPECT_EQ(Content("same.txt"), "content");

    MakeFile("readme", "text");
    // A name differing only in case must not be refused as an existing target. StoredName then has
    // to give the new spelling as it stands on disk.
    EXPECT_TRUE(Open("readme").RenameTo(Open("README"))) << LastCrtError();
    EXPECT_EQ(Open("README").StoredName(), std::optional<std::string>("README"));
    EXPECT_FALSE(Present("readme"));
    EXPECT_EQ(Content("README"), "text");

    // Two hard links of one file are two entries: the system's rename would
    // silently keep both, a Windows rename refuses.
    ASSERT_TRUE(Open("same.txt").CreateHardLink(Open("twin.txt")));
    EXPECT_FALSE(Open("same.txt").RenameTo(Open("twin.txt")));
    EXPECT_EQ(LastCrtError(), kCrtExists);
    EXPECT_TRUE(Present("same.txt"));
    EXPECT_TRUE(Present("twin.txt"));
}

TEST_F(NamespaceChangesTest, RenameReplacingReplacesACompatibleTargetAndKeepsAnyOther) {
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        bool renamed;
        int error;
    };
    // The cases build on each other: "e.txt" and "empty2" survive their refusals and are used
    // again, and "free.txt" is made by one case and must outlast the missing source of the next.
    const Case cases[] = {
        {"file over a file", "a.txt", "b.txt", true, kCrtNoError},
        {"file over a read-only file", "c.txt", "ro.txt", true, kCrtNoError},
        {"file over a link", "d.txt", "link", true, kCrtNoError},
        {"folder over an empty folder", "folder", "empty", true, kCrtNoError},
        {"folder over a folder with content", "empty2", "full", false, kCrtNotEmpty},
        {"file over a folder", "e.txt", "full", false, kCrtIsDirectory},
        {"folder over a file", "empty2", "e.txt", false, kCrtNotDirectory},
        {"onto a free name", "e.txt", "free.txt", true, kCrtNoError},
        {"missing source", "missing", "free.txt", false, kCrtNoEntry},
    };
    // Each file holds its own name as content, so the checks at the end can tell which file ended
    // up under which name.
    for (const char* name : {"a.txt", "b.txt", "c.txt", "ro.txt", "d.txt", "e.txt"}) MakeFile(name, name);
    fs::permissions(Local("ro.txt"), fs::perms::owner_read);
    fs::create_symlink("b.txt", Local("link"));
    MakeFile("folder/inner.txt", "inner");
    MakeFile("full/kept.txt", "kept");
    fs::create_directory(Local("empty"));
    fs::create_directory(Local("empty2"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Open(c.from).RenameReplacing(Open(c.to)), c.renamed);
        EXPECT_EQ(LastCrtError(), c.error);
        // A refused rename must leave the target in place, so the old target may not be removed
        // before the rename is known to work.
        if (!c.renamed) {
            EXPECT_TRUE(Present(c.to));
        }
    }
    EXPECT_EQ(Content("b.txt"), "a.txt");
    EXPECT_EQ(Content("ro.txt"), "c.txt");
    // The link itself was replaced by a plain file. Had it been followed, "b.txt" would now hold
    // "d.txt" instead of "a.txt".
    EXPECT_FALSE(fs::is_symlink(Local("link")));
    EXPECT_EQ(Content("link"), "d.txt");
    EXPECT_EQ(Content("empty/inner.txt"), "inner");
    EXPECT_EQ(Content("full/kept.txt"), "kept");
    EXPECT_EQ(Content("free.txt"), "e.txt");
    for (const char* gone : {"a.txt", "c.txt", "d.txt", "e.txt", "folder"}) EXPECT_FALSE(Present(gone)) << gone;
    EXPECT_TRUE(fs::is_directory(Local("empty2")));
}

// Replacing counts two names of one file as already done: it reports success and keeps both,
// whereas RenameTo refuses the same pair with kCrtExists.
TEST_F(NamespaceChangesTest, RenameReplacingOfOneHardLinkOntoAnotherKeepsBoth) {
    MakeFile("one.txt", "shared");
    MakeFile("other.txt", "other");
    ASSERT_TRUE(Open("one.txt").CreateHardLink(Open("two.txt")));
    EXPECT_TRUE(Open("one.txt").SameFileAs(Open("two.txt")));
    EXPECT_FALSE(Open("one.txt").SameFileAs(Open("other.txt")));
    EXPECT_TRUE(Open("one.txt").RenameReplacing(Open("two.txt"))) << LastCrtError();
    EXPECT_EQ(Content("one.txt"), "shared");
    EXPECT_EQ(Content("two.txt"), "shared");
    EXPECT_EQ(fs::hard_link_count(Local("one.txt")), 2u);
}

TEST_F(NamespaceChangesTest, HardLinksShareTheFileAndRefuseFoldersAndExistingNames) {
    MakeFile("file.txt", "shared");
    MakeFile("taken.txt", "taken");
    fs::create_directory(Local("folder"));
    fs::create_symlink("file.txt", Local("symlink"));

    ASSERT_TRUE(Open("file.txt").CreateHardLink(Open("folder/" + kNonAscii))) << LastCrtError();
    EXPECT_EQ(Info("file.txt").linkCount, 2u);
    EXPECT_EQ(Info("folder/" + kNonAscii).linkCount, 2u);
    // Appending through one name and reading through the other shows one shared file, which equal
    // link counts alone would not.
    std::ofstream(Local("folder/" + kNonAscii), std::ios::app) << "!";
    EXPECT_EQ(Content("file.txt"), "shared!");

    // A link is linked as the link, not as what it points to.
    ASSERT_TRUE(Open("symlink").CreateHardLink(Open("symlink2")));
    EXPECT_TRUE(fs::is_symlink(Local("symlink2")));
    // The count is still 2, so the new link was added to the symbolic link and not to "file.txt".
    // Following it would have made 3.
    EXPECT_EQ(Info("file.txt").linkCount, 2u);

    struct Case {
        const char* from;
        const char* to;
        int error;
    };
    // An existing link is as much a taken name as a file is, even when it points to the very file
    // being linked. Folders are refused with access denied, and no entry may be left behind.
    const Case cases[] = {
        {"file.txt", "taken.txt", kCrtExists},
        {"file.txt", "symlink", kCrtExists},
        {"folder", "folder_link", kCrtAccessDenied},
        {"missing", "new", kCrtNoEntry},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Open(c.from).CreateHardLink(Open(c.to))) << c.from << " -> " << c.to;
        EXPECT_EQ(LastCrtError(), c.error) << c.from << " -> " << c.to;
    }
    EXPECT_EQ(Content("taken.txt"), "taken");
    EXPECT_FALSE(Present("folder_link"));
}

}  // namespace
}  // namespace vantry::platform
