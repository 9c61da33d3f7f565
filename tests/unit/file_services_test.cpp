/*
 * Checks path walks, item queries and changes, and folder listings against real files on a POSIX
 * host. Tests make items below the temporary share with direct system calls, reach them through
 * Open or OpenBeneath with a Windows path, and compare the answers with what was made. A walk
 * yields an ItemRef even if its last name does not exist, so absence shows up in the later call on
 * the item. The VANTRY_DRIVES setting and the forced component walk hold for the whole process, so
 * a test that changes either affects the walks that follow it.
 */
#include "platform/file_services.h"

#include <gtest/gtest.h>

// The POSIX back end's own test: FIFOs and old time stamps cannot be made
// with the standard library alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/file_walk_testing.h"
#include "support/temp_drive.h"
#include "unit/file_services_fixture.h"

namespace vantry::platform {
namespace {

TEST_F(FileServicesTest, AttributesMapEveryKindWithoutFollowingLinks) {
    struct Case {
        const char* name;
        // Gets the fixture as a reference to the base class, through which only its public helpers
        // can be called.
        std::function<void(FileServicesTest&)> make;
        uint32_t attributes;
    };
    const std::vector<Case> cases = {
        {"folder", [](FileServicesTest& t) { fs::create_directory(t.Local("folder")); }, kAttributeDirectory},
        {"file", [](FileServicesTest& t) { t.MakeFile("file"); }, kAttributeArchive},
        {"readonly_file",
         [](FileServicesTest& t) {
             t.MakeFile("readonly_file");
             fs::permissions(t.Local("readonly_file"), fs::perms::owner_read | fs::perms::group_read);
         },
         kAttributeArchive | kAttributeReadOnly},
        {"group_writable_file",
         [](FileServicesTest& t) {
             // Read-only means that no write bit is set at all. Here the owner may not write but
             // the group may, so the file is still plain kAttributeArchive.
             t.MakeFile("group_writable_file");
             fs::permissions(t.Local("group_writable_file"), fs::perms::owner_read | fs::perms::group_write);
         },
         kAttributeArchive},
        {"readonly_folder",
         [](FileServicesTest& t) {
             fs::create_directory(t.Local("readonly_folder"));
             fs::permissions(t.Local("readonly_folder"), fs::perms::owner_read | fs::perms::owner_exec);
         },
         kAttributeDirectory | kAttributeReadOnly},
        {"link_to_file",
         [](FileServicesTest& t) {
             // The target is an ordinary file, yet the link is not expected to carry
             // kAttributeArchive: its attributes are its own. Of the target only being a folder
             // shows, as the next case has it.
             t.MakeFile("target");
             fs::create_symlink("target", t.Local("link_to_file"));
         },
         kAttributeReparsePoint},
        {"link_to_folder",
         [](FileServicesTest& t) { fs::create_directory_symlink("/", t.Local("link_to_folder")); },
         kAttributeReparsePoint | kAttributeDirectory},
        {"dangling_link", [](FileServicesTest& t) { fs::create_symlink("nowhere", t.Local("dangling_link")); },
         kAttributeReparsePoint},
        {"fifo", [](FileServicesTest& t) { ASSERT_EQ(mkfifo(t.Local("fifo").c_str(), 0666), 0); },
         kAttributeSystem},
    };
    for (const Case& c : cases) {
        // An ASSERT that fails inside make leaves only that lambda, so the loop still goes on to
        // the check below.
        c.make(*this);
        EXPECT_EQ(Info(c.name).attributes, c.attributes) << c.name;
    }
}

TEST_F(FileServicesTest, InfoCarriesSizeLinkCountAndTimes) {
    MakeFile("f.txt", "hello");
    fs::create_hard_link(Local("f.txt"), Local("second"));
    // Set after the content is written, as writing would move the write time. The 999999999
    // nanoseconds show that seconds are cut off, not rounded up to 1100000001.
    SetTimes("f.txt", timespec{1000000000, 0}, timespec{1100000000, 999999999});
    ItemInfo info = Info("f.txt");
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.linkCount, 2u);
    EXPECT_EQ(info.lastAccessTime, 1000000000);
    EXPECT_EQ(info.lastWriteTime, 1100000000);
    // The change time cannot be set to a chosen value, so it is only expected to lie within the
    // last minute.
    EXPECT_GE(info.changeTime, NowSeconds() - 60);
}

TEST_F(FileServicesTest, TimesBefore1970TruncateTowardZero) {
    MakeFile("old");
    // A timespec counts its nanoseconds upwards from the whole second: -2 s plus 0.5 s is -1.5 s.
    // Passing tv_sec on as it is would give -2, where truncation toward zero gives -1.
    SetTimes("old", timespec{-2, 500000000}, timespec{-1, 0});  // -1.5 s and -1 s
    ItemInfo info = Info("old");
    EXPECT_EQ(info.lastAccessTime, -1);
    EXPECT_EQ(info.lastAccessNanoseconds, 0u) << "the whole second it was truncated to";
    EXPECT_EQ(info.lastWriteTime, -1);
}

TEST_F(FileServicesTest, LinkReportsItsOwnSizeAndTimes) {
    fs::create_directory(Local("dir"));
    // The folder gets an old time before the link is made, so following the link would show
    // 1000000000 and fail the checks for a recent time.
    SetTimes("dir", timespec{1000000000, 0}, timespec{1000000000, 0});
    fs::create_directory_symlink("dir", Local("link"));
    ItemInfo info = Info("link");
    EXPECT_EQ(info.attributes, kAttributeReparsePoint | kAttributeDirectory);
    EXPECT_EQ(info.size, 3u);  // the text "dir"
    EXPECT_GE(info.lastWriteTime, NowSeconds() - 60);
    EXPECT_GE(info.lastAccessTime, NowSeconds() - 60);
}

TEST_F(FileServicesTest, ExistenceDoesNotFollowTheFinalLink) {
    MakeFile("f.txt");
    fs::create_symlink("nowhere", Local("dangling"));
    EXPECT_TRUE(Open("f.txt").Exists());
    EXPECT_TRUE(Open("dangling").Exists());
    // Open still expects kOk here: the walk needs only the folder that would hold the item, and
    // the missing name is found out by Exists and GetInfo.
    ItemRef missing = Open("absent");
    EXPECT_FALSE(missing.Exists());
    EXPECT_EQ(LastCrtError(), kCrtNoEntry);
    ItemInfo info;
    EXPECT_FALSE(missing.GetInfo(&info));
    EXPECT_EQ(LastCrtError(), kCrtNoEntry);
}

// Every walk case runs through openat2 (where the kernel has it) and through
// the component-by-component fallback.
class WalkTest : public FileServicesTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        // Must run first, as it makes folder_ and the share that the lines below build on. The
        // inherited TearDown switches the forced walk off again.
        FileServicesTest::SetUp();
        ForceComponentWalkForTesting(GetParam());
        MakeFile("sub/deeper/f.txt");
        // Lands beside the share, not in it, so that "T:\share\..\outside.txt" names a file that
        // does exist and is refused for its path alone.
        MakeFile("../outside.txt");
        // Begins with the same letters as "share": a plain prefix comparison would take
        // "T:\shared\x" for a path below the top.
        fs::create_directory(folder_ / "shared");
        fs::create_directory_symlink("/", Local("root_link"));
        fs::create_directory_symlink("sub", Local("sub_link"));
    }
};

TEST_P(WalkTest, ResultsFollowTheShapeOfThePath) {
    // U: maps the same folder as T:.
    ::setenv("VANTRY_DRIVES", (std::string(std::getenv("VANTRY_DRIVES")) + ",U=" + folder_.string()).c_str(), 1);
    struct Case {
        std::string path;
        WalkResult result;
    };
    // kNotBeneath is decided by the components: a "." or ".." is refused even where the path would
    // end inside the share, as in "sub\..\sub". kLinkInPath needs a link before the last
    // component, and kMissing a drive or folder that cannot be reached. The last row gives its
    // length, 20, because the string would otherwise end at the NUL after 12 characters.
    const std::vector<Case> cases = {
        {"T:\\share\\sub\\deeper\\f.txt", WalkResult::kOk},
        {"\\\\?\\T:\\share\\sub\\deeper\\f.txt", WalkResult::kOk},
        {"T:/share/sub/deeper/f.txt", WalkResult::kOk},
        {"T:\\share\\sub\\absent.txt", WalkResult::kOk},  // the folder is reached; the item is not there
        {"T:\\share", WalkResult::kOk},
        {"T:\\share\\", WalkResult::kOk},
        {"T:\\share\\root_link", WalkResult::kOk},  // the final link is examined, not followed
        {"T:\\share\\root_link\\etc", WalkResult::kLinkInPath},
        {"T:\\share\\root_link\\etc\\passwd", WalkResult::kLinkInPath},
        {"T:\\share\\sub_link\\deeper\\f.txt", WalkResult::kLinkInPath},
        {"T:\\share\\..\\outside.txt", WalkResult::kNotBeneath},
        {"T:\\share\\sub\\..\\sub\\deeper\\f.txt", WalkResult::kNotBeneath},
        {"T:\\share\\.\\sub", WalkResult::kNotBeneath},
        {"T:\\share\\sub\\..", WalkResult::kNotBeneath},
        {"T:\\shared\\x", WalkResult::kNotBeneath},
        {"T:\\", WalkResult::kNotBeneath},
        {"C:\\etc\\passwd", WalkResult::kNotBeneath},
        {"t:\\share\\sub\\deeper\\f.txt", WalkResult::kOk},  // drive letters ignore case
        {"T:\\\\share\\\\sub\\", WalkResult::kOk},       // empty components count for nothing
        {"T:\\SHARE\\sub", WalkResult::kNotBeneath},          // the top's own names compare exactly
        {"T:\\share\\sub\\.", WalkResult::kNotBeneath},
        {"T:\\shar", WalkResult::kNotBeneath},
        {"T:share\\sub", WalkResult::kOk},  // counted from the drive's root
        {"U:\\share\\sub", WalkResult::kOk},  // another letter for the same folder
        {"U:\\share\\..\\share", WalkResult::kNotBeneath},
        {"T:\\share\\absent\\f.txt", WalkResult::kMissing},
        {"T:\\share\\sub\\deeper\\f.txt\\x", WalkResult::kMissing},
        {"Q:\\share\\sub", WalkResult::kMissing},
        {std::string("T:\\share\\sub\0\\deeper", 20), WalkResult::kMissing},
    };
    for (const Case& c : cases) {
        // A new item for each row, so that Valid tells about this walk and not about an earlier
        // one.
        ItemRef item;
        EXPECT_EQ(OpenBeneath(kTop, c.path, &item), c.result) << c.path;
        EXPECT_EQ(item.Valid(), c.result == WalkResult::kOk) << c.path;
    }
    // From the top kept open, every walk gives the same result.
    std::shared_ptr<const ShareTop> kept = ShareTop::Open(kTop);
    // The table runs again because this overload starts from a top that is already open instead of
    // resolving kTop for each call.
    ASSERT_TRUE(kept);
    for (const Case& c : cases) {
        ItemRef item;
        EXPECT_EQ(OpenBeneath(*kept, c.path, &item), c.result) << c.path;
        EXPECT_EQ(item.Valid(), c.result == WalkResult::kOk) << c.path;
    }
}

// A kept top stays with what it opened; StillCurrent tells when the host
// has put something else at its path, so that it is opened again.
TEST_F(FileServicesTest, AKeptTopTellsWhenItsPathLeadsElsewhere) {
    MakeFile("old.txt");
    std::shared_ptr<const ShareTop> kept = ShareTop::Open(kTop);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Path(), kTop);
    EXPECT_TRUE(kept->StillCurrent());
    // Local("") is the share folder itself. Renaming does not disturb descriptors that are open on
    // it; only the path stops leading there.
    fs::rename(Local(""), folder_ / "moved");
    EXPECT_FALSE(kept->StillCurrent()) << "the path leads nowhere";
    // The new folder has the old path but is a different folder, so comparing path texts would not
    // notice the change.
    fs::create_directories(Local(""));
    MakeFile("new.txt");
    EXPECT_FALSE(kept->StillCurrent()) << "the path leads to another folder";
    ItemRef item;
    // old.txt moved away with the first folder and is not in the new one, so finding it proves
    // that the walk starts from the kept descriptor.
    ASSERT_EQ(OpenBeneath(*kept, Windows("old.txt"), &item), WalkResult::kOk);
    EXPECT_TRUE(item.Exists()) << "the kept top is the folder it opened";

    std::shared_ptr<const ShareTop> again = ShareTop::Open(kTop);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->StillCurrent());
    ASSERT_EQ(OpenBeneath(*again, Windows("new.txt"), &item), WalkResult::kOk);
    EXPECT_TRUE(item.Exists());
    EXPECT_FALSE(ShareTop::Open("T:\absent")) << "a top that is not there is not kept";
}

// Items in the top (and the top itself) use the kept top's descriptors: they
// stay usable after every other holder has let the top go.
TEST_F(FileServicesTest, ItemsOutliveTheKeptTopTheyWereReachedFrom) {
    MakeFile("in-top.txt");
    MakeFile("sub/below.txt");
    std::shared_ptr<const ShareTop> kept = ShareTop::Open(kTop);
    ASSERT_TRUE(kept);
    // Three depths, as each may hold its folder in a different way: the top itself, an item
    // directly in it, and an item in a folder below.
    std::vector<ItemRef> items(3);
    ASSERT_EQ(OpenBeneath(*kept, kTop, &items[0]), WalkResult::kOk);
    ASSERT_EQ(OpenBeneath(*kept, Windows("in-top.txt"), &items[1]), WalkResult::kOk);
    ASSERT_EQ(OpenBeneath(*kept, Windows("sub/below.txt"), &items[2]), WalkResult::kOk);
    // Drops the test's own reference, so from here on the items must keep alive whatever they use.
    kept.reset();
    // Moves the item out and back in, to show that its share in the descriptors goes along and the
    // emptied source is not valid.
    ItemRef moved = std::move(items[1]);
    EXPECT_FALSE(items[1].Valid());
    items[1] = std::move(moved);
    for (const ItemRef& item : items) {
        ItemInfo info;
        EXPECT_TRUE(item.GetInfo(&info)) << item.WindowsPath();
    }
    EXPECT_TRUE(items[0].IsTop());
}

// A changed drive mapping is seen by the next check of a kept top.
TEST_F(FileServicesTest, AKeptTopFollowsAChangedDriveMapping) {
    // Copied into a string, because the pointer from getenv may no longer be good after setenv.
    const std::string mapped = std::getenv("VANTRY_DRIVES");
    std::shared_ptr<const ShareTop> kept = ShareTop::Open(kTop);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->StillCurrent());
    // This folder has a "share" too, so the path still leads to a folder after the change, just
    // not to the one that was opened.
    fs::create_directories(folder_ / "elsewhere" / "share");
    ::setenv("VANTRY_DRIVES", ("C=/,T=" + (folder_ / "elsewhere").string()).c_str(), 1);
    EXPECT_FALSE(kept->StillCurrent()) << "T: maps to another folder now";
    ::setenv("VANTRY_DRIVES", ("C=/,T=" + folder_.string() + "/").c_str(), 1);
    EXPECT_TRUE(kept->StillCurrent()) << "another text for the same mapping";
    ::unsetenv("VANTRY_DRIVES");
    // The kept top itself is unchanged by all this: once the mapping is back, the same object is
    // current again.
    EXPECT_FALSE(kept->StillCurrent()) << "without the setting T: is not mapped";
    ::setenv("VANTRY_DRIVES", mapped.c_str(), 1);
    EXPECT_TRUE(kept->StillCurrent());
}

TEST_P(WalkTest, ReachesTheItemAndNotALinkedOne) {
    ItemRef item;
    ASSERT_EQ(OpenBeneath(kTop, "T:\\share\\sub\\deeper\\f.txt", &item), WalkResult::kOk);
    EXPECT_EQ(item.StoredName(), "f.txt");
    ItemRef link;
    ASSERT_EQ(OpenBeneath(kTop, "T:\\share\\root_link", &link), WalkResult::kOk);
    ItemInfo info;
    ASSERT_TRUE(link.GetInfo(&info));
    // Following the link to "/" would give kAttributeDirectory alone; the reparse bit shows that
    // the link itself was reached.
    EXPECT_EQ(info.attributes, kAttributeReparsePoint | kAttributeDirectory);
}

INSTANTIATE_TEST_SUITE_P(BothWalks, WalkTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // The result becomes part of the test's name, where only letters,
                             // digits and underscores are allowed.
                             return info.param ? "ComponentWalk" : "OneCallWalk";
                         });

TEST_F(FileServicesTest, TopThatIsALinkIsFollowed) {
    MakeFile("sub/f.txt");
    fs::create_directory_symlink(folder_ / "share", folder_ / "toplink");
    ItemRef item;
    // The top is the one place where a link is followed, since it names the share; below it, a
    // link before the last component ends the walk with kLinkInPath.
    ASSERT_EQ(OpenBeneath("T:\\toplink", "T:\\toplink\\sub\\f.txt", &item), WalkResult::kOk);
    EXPECT_TRUE(item.Exists());
    ItemRef top;
    ASSERT_EQ(OpenBeneath("T:\\toplink", "T:\\toplink", &top), WalkResult::kOk);
    EXPECT_TRUE(top.IsTop());
    ItemInfo info;
    ASSERT_TRUE(top.GetInfo(&info));
    // No reparse bit: the item is the folder behind the link, although its name is still that of
    // the link.
    EXPECT_EQ(info.attributes, kAttributeDirectory);
    EXPECT_EQ(top.StoredName(), "toplink");  // as the host names it
}

TEST_F(FileServicesTest, TopThatIsAFileIsItsOwnItem) {
    MakeFile("single.txt", "abc");
    ItemRef item;
    ASSERT_EQ(OpenBeneath("T:\\share\\single.txt", "T:\\share\\single.txt", &item), WalkResult::kOk);
    ItemInfo info;
    ASSERT_TRUE(item.GetInfo(&info));
    EXPECT_EQ(info.attributes, kAttributeArchive);
    EXPECT_EQ(info.size, 3u);
    ItemRef below;
    // The path does lie beneath the top by its text, so the answer is kMissing and not
    // kNotBeneath: a file has nothing below it.
    EXPECT_EQ(OpenBeneath("T:\\share\\single.txt", "T:\\share\\single.txt\\x", &below), WalkResult::kMissing);
}

// Makes folders and a file below the share top one component at a time,
// as a host path that long is more than PATH_MAX for the system's own calls.
bool MakeDeepFile(const fs::path& top, const std::vector<std::string>& parts) {
    // Goes down by descriptor, so each system call sees one short name. The last part is the file
    // and the others are folders.
    int folder = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; folder >= 0 && i + 1 < parts.size(); ++i) {
        // The result is not checked, because the folder may be there from an earlier call with the
        // same parts; if it could not be made, the openat below fails and ends the loop.
        mkdirat(folder, parts[i].c_str(), 0755);
        const int next = openat(folder, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Closed at each step, so only one folder descriptor is carried on, however deep the path
        // is.
        close(folder);
        folder = next;
    }
    if (folder < 0) return false;
    const int file = openat(folder, parts.back().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    close(folder);
    if (file < 0) return false;
    close(file);
    return true;
}

TEST_F(FileServicesTest, PathsUpToPathMaxBytesAreWalkedAndLongerOnesAreTooLong) {
    // "T:\share\" is 9 bytes; 200-byte folders and a last name fill up to the bound.
    std::vector<std::string> parts;
    // The length of "T:\share" without a separator; each part then adds one byte for its separator
    // and its own size.
    size_t length = 8;
    // Room for the last name after its separator; names stay below NAME_MAX.
    auto room = [&length] { return size_t(PATH_MAX) - 1 - length - 1; };
    // A last name of at most 254 bytes leaves space for the extra 'z' added further down, as
    // NAME_MAX is 255 on Linux.
    while (room() > 254) {
        // Subtracting 101 keeps at least 100 bytes for the last name. With a PATH_MAX of 4096,
        // room starts at 4086 and is 267 after 19 folders of 200; the next folder gets 166, and
        // 267 - 167 leaves 100.
        const size_t folder = std::min<size_t>(200, room() - 101);
        parts.push_back(std::string(folder, char('a' + parts.size() % 26)));
        length += 1 + folder;
    }
    parts.push_back(std::string(room(), 'z'));  // PATH_MAX - 1 bytes in all
    ASSERT_TRUE(MakeDeepFile(folder_ / "share", parts));
    std::string relative;
    for (const std::string& part : parts) relative += (relative.empty() ? "" : "/") + part;
    ASSERT_EQ(Windows(relative).size(), size_t(PATH_MAX) - 1);
    std::vector<std::string> longer = parts;
    longer.back() += 'z';
    // The longer file is really made, so the failure expected below can come only from the length
    // of the path and not from a missing file.
    ASSERT_TRUE(MakeDeepFile(folder_ / "share", longer));
    for (bool componentWalk : {false, true}) {
        SCOPED_TRACE(componentWalk ? "component by component" : "one call");
        ForceComponentWalkForTesting(componentWalk);
        ItemRef item;
        ASSERT_EQ(OpenBeneath(kTop, Windows(relative), &item), WalkResult::kOk);
        EXPECT_TRUE(item.Exists());
        ItemInfo info;
        EXPECT_TRUE(item.GetInfo(&info));

        // One byte more than the system serves: not walked, and told why.
        EXPECT_EQ(OpenBeneath(kTop, Windows(relative + "z"), &item), WalkResult::kMissing);
        EXPECT_EQ(LastCrtError(), kCrtNameTooLong);
        EXPECT_FALSE(item.Valid());
    }
}

// Collects entries in the order the system gives them, until Next returns false.
std::vector<FolderEntry> ListAll(FolderListing& listing) {
    std::vector<FolderEntry> entries;
    FolderEntry entry;
    while (listing.Next(&entry)) entries.push_back(entry);
    return entries;
}

std::vector<std::string> SortedNames(const std::vector<FolderEntry>& entries) {
    std::vector<std::string> names;
    for (const FolderEntry& entry : entries) names.push_back(entry.name);
    // Sorted because a folder's order is up to the file system; a comparison in listing order
    // would depend on the host.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(FileServicesTest, ListingYieldsDotsAndEntriesWithAttributes) {
    MakeFile("dir/a.txt");
    fs::create_directory(Local("dir/sub"));
    fs::create_directory_symlink("sub", Local("dir/link"));
    FolderListing listing;
    ASSERT_EQ(listing.Open(Open("dir")), ListingResult::kOk);
    std::vector<FolderEntry> entries = ListAll(listing);
    EXPECT_EQ(SortedNames(entries), (std::vector<std::string>{".", "..", "a.txt", "link", "sub"}));
    for (const FolderEntry& entry : entries) {
        // "." and ".." take the last branch together with "sub": they are expected to be plain
        // folders.
        uint32_t expected = entry.name == "a.txt"  ? kAttributeArchive
                            : entry.name == "link" ? kAttributeReparsePoint | kAttributeDirectory
                                                   : kAttributeDirectory;
        EXPECT_EQ(entry.attributes, expected) << entry.name;
    }
    FolderEntry past;
    EXPECT_FALSE(listing.Next(&past));  // stays at the end

    // A new listing starts again from the first entry.
    FolderListing again;
    ASSERT_EQ(again.Open(Open("dir")), ListingResult::kOk);
    FolderEntry first;
    ASSERT_TRUE(again.Next(&first));
    // Nothing in the folder has changed in between, so the system's order, whatever it is, should
    // begin with the same name.
    EXPECT_EQ(first.name, entries.front().name);
}

TEST_F(FileServicesTest, ListingOfAnEmptyFolderHasOnlyTheDots) {
    fs::create_directory(Local("empty"));
    FolderListing listing;
    ASSERT_EQ(listing.Open(Open("empty")), ListingResult::kOk);
    EXPECT_EQ(SortedNames(ListAll(listing)), (std::vector<std::string>{".", ".."}));
}

TEST_F(FileServicesTest, ListingOfADriveRootHasNoDots) {
    ItemRef root;
    ASSERT_EQ(OpenBeneath("T:\\", "T:\\", &root), WalkResult::kOk);
    FolderListing listing;
    ASSERT_EQ(listing.Open(root), ListingResult::kOk);
    // The host folder behind T: has "." and ".." like any other, so the listing must leave them
    // out for a root. SetUp made just "share" in it.
    EXPECT_EQ(SortedNames(ListAll(listing)), (std::vector<std::string>{"share"}));
}

TEST_F(FileServicesTest, ListingRefusesEverythingButAFolder) {
    MakeFile("f.txt");
    fs::create_directory(Local("dir"));
    fs::create_directory_symlink("dir", Local("link"));
    ASSERT_EQ(mkfifo(Local("fifo").c_str(), 0666), 0);
    struct Case {
        const char* name;
        ListingResult result;
    };
    // A link to a folder carries the directory attribute but cannot be listed, because that would
    // mean following it. The FIFO must be refused without an open that waits for a writer.
    for (const Case& c : {Case{"f.txt", ListingResult::kNotDirectory}, Case{"link", ListingResult::kNotDirectory},
                          Case{"fifo", ListingResult::kNotDirectory}, Case{"absent", ListingResult::kMissing}}) {
        FolderListing listing;
        EXPECT_EQ(listing.Open(Open(c.name)), c.result) << c.name;
        FolderEntry entry;
        // A listing that failed to open must behave as one at its end, so a caller's loop simply
        // does not run.
        EXPECT_FALSE(listing.Next(&entry)) << c.name;
    }
}

TEST_F(FileServicesTest, StoredNameMatchesCaseExactly) {
    MakeFile("Data.txt");
    EXPECT_EQ(Open("Data.txt").StoredName(), "Data.txt");
    EXPECT_EQ(Open("data.txt").StoredName(), std::nullopt);  // this file system keeps case apart
    EXPECT_EQ(Open("absent").StoredName(), std::nullopt);
    // Two spellings of one item (hard links): each is found as itself.
    fs::create_hard_link(Local("Data.txt"), Local("DATA.TXT"));
    // Both names share one inode, so a search by inode alone could return either of them; the name
    // asked for has to decide.
    EXPECT_EQ(Open("DATA.TXT").StoredName(), "DATA.TXT");
    EXPECT_EQ(Open("Data.txt").StoredName(), "Data.txt");
}

TEST_F(FileServicesTest, WritePermissionFollowsOnlyTheOwnerWriteBit) {
    MakeFile("f.txt");
    // The mode is 0662. Asking for 0444 leaves 0440: the write bits go, but others do not gain the
    // read bit, so the argument's read bits count for nothing.
    fs::permissions(Local("f.txt"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write |
                                        fs::perms::others_write | fs::perms::group_read);
    ItemRef item = Open("f.txt");
    ASSERT_TRUE(item.ChangeWritePermission(0444));  // no 0x80: every write bit goes
    EXPECT_EQ(Permissions("f.txt"), fs::perms::owner_read | fs::perms::group_read);
    ItemInfo info;
    ASSERT_TRUE(item.GetInfo(&info));
    EXPECT_EQ(info.attributes, kAttributeArchive | kAttributeReadOnly);

    // 0x80 is the owner's write bit, octal 0200. 0440 becomes 0640: the write bits that group and
    // others had before do not come back.
    ASSERT_TRUE(item.ChangeWritePermission(0x80));
    EXPECT_EQ(Permissions("f.txt"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(FileServicesTest, WritePermissionChangeNeverReachesALinkTarget) {
    MakeFile("target");
    fs::create_symlink("target", Local("link"));
    fs::perms before = Permissions("target");
    // A plain chmod follows links and would take the write bits from the target, so the call must
    // fail and leave the target's mode as it was.
    EXPECT_FALSE(Open("link").ChangeWritePermission(0));
    EXPECT_EQ(LastCrtError(), kCrtInvalid);
    EXPECT_EQ(Permissions("target"), before);
}

TEST_F(FileServicesTest, TimesOfFilesFoldersAndLinksThemselves) {
    MakeFile("f.txt");
    fs::create_directory(Local("dir"));
    fs::create_symlink("f.txt", Local("link"));
    ASSERT_EQ(mkfifo(Local("fifo").c_str(), 0666), 0);
    for (const char* name : {"f.txt", "dir"}) SetTimes(name, timespec{1000000000, 0}, timespec{1000000000, 0});

    // The first argument is for the access time and the second for the write time; the one not
    // asked for must keep its old value.
    ASSERT_TRUE(Open("f.txt").SetTimesToNow(false, true));
    EXPECT_EQ(Info("f.txt").lastAccessTime, 1000000000);
    EXPECT_GE(Info("f.txt").lastWriteTime, NowSeconds() - 60);
    ASSERT_TRUE(Open("f.txt").SetTimesToNow(true, false));
    EXPECT_GE(Info("f.txt").lastAccessTime, NowSeconds() - 60);

    // Makes the link's target old again. Without this, the check after the loop could not tell an
    // untouched target from one that was changed through the link.
    SetTimes("f.txt", timespec{1000000000, 0}, timespec{1000000000, 0});
    for (const char* name : {"dir", "link"}) {
        // The nullopt leaves the access time alone, while the write time is set to the nanosecond.
        // For "link", the times must land on the link itself.
        ASSERT_TRUE(Open(name).SetTimes(std::nullopt, ItemRef::TimeToSet{1200000000, 123456789})) << name;
        const ItemInfo info = Info(name);
        EXPECT_EQ(info.lastWriteTime, 1200000000) << name;
        EXPECT_EQ(info.lastWriteNanoseconds, 123456789u) << name;
        ASSERT_TRUE(Open(name).SetTimesToNow(true, false)) << name;
        EXPECT_GE(Info(name).lastAccessTime, NowSeconds() - 60) << name;
    }
    EXPECT_EQ(Info("f.txt").lastWriteTime, 1000000000) << "the link's target is untouched";
    EXPECT_FALSE(Open("fifo").SetTimesToNow(true, true));
    EXPECT_EQ(LastCrtError(), kCrtAccessDenied);
}

TEST_F(FileServicesTest, TimesCarryNanosecondsAndTheStatusChange) {
    MakeFile("f.txt");
    SetTimes("f.txt", timespec{1000000000, 1}, timespec{1100000000, 999999999});
    struct stat own {};
    // The system sets the change time itself, so the expected value is read back with lstat after
    // the last change. Neither lstat nor Info alters it.
    ASSERT_EQ(lstat(Local("f.txt").c_str(), &own), 0);
    const ItemInfo info = Info("f.txt");
    EXPECT_EQ(info.lastAccessNanoseconds, 1u);
    EXPECT_EQ(info.lastWriteNanoseconds, 999999999u);
    EXPECT_EQ(info.changeTime, own.st_ctim.tv_sec);
    EXPECT_EQ(info.changeNanoseconds, uint32_t(own.st_ctim.tv_nsec));
}

TEST_F(FileServicesTest, SizeChangesOnlyAWritableRegularFile) {
    MakeFile("f.txt", "abcdef");
    ItemRef item = Open("f.txt");
    ASSERT_TRUE(item.SetSize(10));
    std::ifstream grown(Local("f.txt"), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(grown)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, std::string("abcdef\0\0\0\0", 10));
    ASSERT_TRUE(item.SetSize(2));
    EXPECT_EQ(fs::file_size(Local("f.txt")), 2u);
    // 2^63 is the first size that a signed 64-bit file offset cannot hold; passed on unchecked, it
    // would turn negative.
    EXPECT_FALSE(item.SetSize(uint64_t(1) << 63));
    EXPECT_EQ(LastCrtError(), kCrtFileTooBig);

    MakeFile("readonly", "abc");
    fs::permissions(Local("readonly"), fs::perms::owner_read);
    fs::create_directory(Local("dir"));
    fs::create_symlink("f.txt", Local("link"));
    ASSERT_EQ(mkfifo(Local("fifo").c_str(), 0666), 0);  // opening it for data would block
    for (const char* refused : {"readonly", "dir", "link", "fifo"}) {
        EXPECT_FALSE(Open(refused).SetSize(0)) << refused;
        EXPECT_EQ(LastCrtError(), kCrtAccessDenied) << refused;
    }
    EXPECT_EQ(fs::file_size(Local("readonly")), 3u);
    // Still 2 after the attempt to set the size of "link" to 0, which points to this file.
    EXPECT_EQ(fs::file_size(Local("f.txt")), 2u);
}

TEST_F(FileServicesTest, FreeSpaceOfTheVolumeAnItemLiesOn) {
    MakeFile("f.txt");
    // "/" may lie on another volume than the share, and the answer for the link must be for the
    // volume that holds the link.
    fs::create_directory_symlink("/", Local("link"));
    struct statvfs volume {};
    ASSERT_EQ(statvfs(Local("").c_str(), &volume), 0);
    for (const char* name : {"", "f.txt", "link"}) {
        FreeSpace space;
        ASSERT_TRUE(Open(name).GetFreeSpace(&space)) << name;
        // f_blocks counts units of f_frsize, and the cast comes first so that the product is
        // formed in 64 bits. Only totals are compared exactly: free space can change between the
        // two calls, so it is checked by order alone.
        EXPECT_EQ(space.totalBytes, uint64_t(volume.f_blocks) * volume.f_frsize) << name;
        EXPECT_GT(space.totalBytes, 0u);
        EXPECT_LE(space.totalFreeBytes, space.totalBytes);
        EXPECT_LE(space.freeBytesForCaller, space.totalFreeBytes);
        EXPECT_EQ(space.totalFiles, uint64_t(volume.f_files)) << name;
        EXPECT_LE(space.freeFiles, space.totalFiles);
        EXPECT_LE(space.freeFilesForCaller, space.freeFiles);
    }
}

TEST_F(FileServicesTest, DriveRootIsOnlyTheTopOfAMappedDrive) {
    struct Case {
        const char* path;
        bool root;
    };
    // At most one separator may follow the colon, so "T:" and "T:\" are roots but "T:\\" is not.
    // C: counts because SetUp maps it to "/", while Q: has no mapping. The prefix "\\?\" is
    // allowed before a drive but is nothing by itself.
    for (const Case& c : {Case{"T:", true}, Case{"T:\\", true}, Case{"\\\\?\\T:\\", true}, Case{"t:/", true},
                          Case{"C:\\", true}, Case{"T:\\share", false}, Case{"T:\\\\", false},
                          Case{"Q:\\", false}, Case{"", false}, Case{"\\\\?\\", false}}) {
        EXPECT_EQ(IsDriveRoot(c.path), c.root) << c.path;
    }
}

}  // namespace
}  // namespace vantry::platform
