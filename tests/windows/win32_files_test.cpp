// The Win32 file back end on real folders: the walk's confinement in Windows
// terms, the wide names, and the item services.
// Our headers before windows.h, whose macros GetFreeSpace and
// GetEnvironmentVariable would rename their declarations.
#include "platform/drive_paths.h"
#include "platform/environment.h"
#include "platform/file_services.h"
#include "platform/item_status.h"

#include <windows.h>
#undef GetEnvironmentVariable
#undef GetFreeSpace

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "windows/win32_share_fixture.h"

namespace vantry::platform {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::Utf8;

// Each test prepares its items with Win32 or standard library calls, reaches them through the walk
// from the shared top folder, and compares what the back end reports with what was put on disk. A
// name that does not exist yet still gives a usable reference, so absence is tested through the
// same path as presence.
class Win32Files : public test::Win32ShareTest {};

// The long form's bound, 32767 UTF-16 units with the terminator and the
// "\\?\" prefix, whatever the depth.
TEST(Win32PathLimit, LongFormServesPathsBelow32767Units) {
    struct Case { const char* label; std::string path; bool fits; };
    // A path without the prefix may have 32762 units: 4 for the prefix and 1 for the terminator
    // make 32767. One that already carries the prefix may have 32766, as nothing but the
    // terminator is added.
    const Case cases[] = {
        {"empty", "", false},
        {"beyond MAX_PATH", "C:\\" + std::string(600, 'x'), true},
        {"32762 units and the prefix to come", "C:\\" + std::string(32762 - 3, 'x'), true},
        {"32763 units and the prefix to come", "C:\\" + std::string(32763 - 3, 'x'), false},
        {"32766 units with the prefix", "\\\\?\\C:\\" + std::string(32766 - 7, 'x'), true},
        {"a three-byte character is one unit", "C:\\" + [] {
             // The units are counted after conversion. This path takes 98280 bytes of UTF-8 but
             // 32762 units, so a limit on bytes would refuse it wrongly.
             std::string text;
             for (int i = 0; i < 32762 - 3; ++i) text += "\xE6\x97\xA5";
             return text;
         }(), true},
        {"invalid UTF-8", "C:\\a\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FitsSystemPathLimit(c.path), c.fits) << c.label;
}

TEST_F(Win32Files, WalkReachesItemsAndReportsTheirStatus) {
    MakeFile(L"dir\\f.txt", "12345");
    ItemInfo info;
    ASSERT_TRUE(Open(L"dir\\f.txt").GetInfo(&info));
    EXPECT_TRUE(info.attributes & kAttributeArchive);
    EXPECT_FALSE(info.attributes & kAttributeDirectory);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.linkCount, 1u);
    // The write time is compared with the clock within two minutes, which allows for a slow run
    // but still catches a wrong epoch or a time zone shift.
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_NEAR(double(info.lastWriteTime), double(now), 120.0);
    // The status change as the file system keeps it.
    {
        HANDLE file = CreateFileW(Local(L"dir\\f.txt").c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        FILE_BASIC_INFO basic{};
        // FILE_BASIC_INFO carries the change time, which GetFileTime does not return.
        ASSERT_TRUE(GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic));
        CloseHandle(file);
        // ChangeTime counts 100 ns steps from 1601, and 11644473600 seconds lie between 1601 and
        // 1970. A remainder of 12345678 steps, for example, splits into 1 second and 2345678
        // steps, which are 234567800 ns.
        const int64_t since1970 = basic.ChangeTime.QuadPart - 11644473600LL * 10000000LL;
        EXPECT_EQ(info.changeTime, since1970 / 10000000);
        EXPECT_EQ(info.changeNanoseconds, uint32_t(since1970 % 10000000) * 100);
    }

    ASSERT_TRUE(Open(L"dir").GetInfo(&info));
    EXPECT_TRUE(info.attributes & kAttributeDirectory);

    ItemRef top;
    ASSERT_EQ(Walk(top_, &top), WalkResult::kOk);
    EXPECT_TRUE(top.IsTop());
    EXPECT_EQ(top.StoredName(), std::optional<std::string>("share"));

    // A missing last name still gives a reference, on which the item can later be created. A
    // missing folder on the way gives none, as the walks below show.
    ItemRef missing = Open(L"dir\\nothing");
    EXPECT_FALSE(missing.Exists());
    EXPECT_EQ(LastCrtError(), kCrtNoEntry);
    ItemRef through;
    EXPECT_EQ(Walk(Windows(L"nothing\\f.txt"), &through), WalkResult::kMissing);
    // A file in the place of a folder counts as missing, like a folder that is absent.
    EXPECT_EQ(Walk(Windows(L"dir\\f.txt\\below"), &through), WalkResult::kMissing);
    EXPECT_FALSE(through.Valid());
}

TEST_F(Win32Files, NamesThatReachAnythingButAPlainEntryAreRefused) {
    MakeFile(L"f.txt");
    struct Case {
        const wchar_t* name;
        const char* why;
    };
    // Win32 would quietly map several of these to something else: it drops trailing dots and
    // spaces, so "f.txt." would open the existing "f.txt" under a second name. The walk must
    // refuse them by their spelling, before any lookup.
    const Case cases[] = {
        {L"f.txt:stream", "an alternate data stream"},
        {L"f.txt::$DATA", "the default stream by name"},
        {L"CON", "a device"},
        {L"nul.txt", "a device with an extension"},
        {L"com1", "a numbered device"},
        {L"Lpt9.log", "a numbered device with an extension"},
        {L"conout$", "the console output"},
        {L"COM\u00b2.txt", "a port numbered with a superscript digit"},
        {L"nul .txt", "a device with blanks before its extension"},
        {L"f.txt.", "a trailing dot"},
        {L"f.txt ", "a trailing space"},
        {L"f*.txt", "a wildcard"},
        {L"f?.txt", "a wildcard"},
        {L"a|b", "a pipe"},
        {L"..", "the parent"},
        {L".", "the folder itself"},
    };
    for (const Case& c : cases) {
        ItemRef item;
        EXPECT_EQ(Walk(Windows(c.name), &item), WalkResult::kNotBeneath) << c.why;
        // The same names are tried as a folder on the way. The answer must be kNotBeneath and not
        // kMissing, so every component is checked and not just the last.
        EXPECT_EQ(Walk(Windows(std::wstring(c.name) + L"\\x"), &item), WalkResult::kNotBeneath) << c.why << " on the way";
        EXPECT_FALSE(item.Valid());
    }
    // Names that only resemble them are plain entries.
    for (const wchar_t* name : {L"COM0", L"console", L"LPT10", L"COM\u2074", L"nul_file", L".hidden", L"a.b.c"}) {
        // The device numbers run from 1 to 9, with superscript forms for 1, 2 and 3 only, so COM0,
        // LPT10 and a superscript 4 are ordinary. The files are really made, which shows that the
        // system takes the names as well.
        MakeFile(name);
        ItemRef item = Open(name);
        EXPECT_TRUE(item.Exists()) << Utf8(name);
    }
    ItemRef outside;
    // The path does not lie below the given top, so it is refused whether or not anything exists
    // there.
    EXPECT_EQ(OpenBeneath(top_, folder_.Drive() + "\\other", &outside), WalkResult::kNotBeneath);
}

TEST_F(Win32Files, A255UnitNameOfNonAsciiLettersIsNeitherRefusedNorCut) {
    // Cyrillic zhe: one UTF-16 unit, two UTF-8 bytes. Names are measured in
    // what Windows counts, so neither length is refused or cut here.
    for (size_t units : {size_t(127), size_t(255)}) {
        // 127 letters take 254 bytes and 255 letters take 510. The first would fit a limit of 255
        // bytes, the second fits just when units are counted.
        std::wstring name(units, L'\u0436');
        ItemRef item;
        // The walk comes before the file is made, and the same reference is asked again
        // afterwards. Its answers must therefore come from the disk at the time of the call and
        // not from the walk.
        ASSERT_EQ(Walk(Windows(name), &item), WalkResult::kOk) << units;
        HANDLE file = CreateFileW(Local(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE && units == 255 && test::RunningUnderWine())
            GTEST_SKIP() << "under Wine the Linux file system below holds at most 255 bytes a name, "
                            "so a 255-unit Cyrillic name (510 bytes) cannot be made; checked on Windows";
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << units;
        CloseHandle(file);
        EXPECT_TRUE(item.Exists()) << units;
        EXPECT_EQ(item.StoredName(), std::optional<std::string>(Utf8(name))) << units;
        std::vector<std::string> names = List(L"");
        EXPECT_NE(std::find(names.begin(), names.end(), Utf8(name)), names.end()) << units;
    }
}

TEST_F(Win32Files, PathsOf511UnitsOrMoreBehaveAsMissing) {
    // Adds pieces of 9 characters until the length is at least 511, then cuts to exactly 511, the
    // shortest length that is treated as missing.
    std::string path = top_;
    while (path.size() < 511) path += "\\abcdefgh";
    path.resize(511);
    ItemRef item;
    EXPECT_EQ(Walk(path, &item), WalkResult::kMissing);
    EXPECT_EQ(LastCrtError(), kCrtNoEntry);
}

TEST_F(Win32Files, StoredNameIsTheFoldersSpelling) {
    MakeFile(L"MixedCase.TXT");
    // Lookup ignores case, so the spelling asked for must not be handed back. The stored one comes
    // from the folder's own entry.
    EXPECT_EQ(Open(L"mixedcase.txt").StoredName(), std::optional<std::string>("MixedCase.TXT"));
    EXPECT_EQ(Open(L"absent").StoredName(), std::nullopt);
}

TEST_F(Win32Files, ListingGivesEveryEntryWithItsAttributes) {
    MakeFile(L"dir\\a.txt");
    fs::create_directories(Local(L"dir\\sub"));
    EXPECT_EQ(List(L"dir"), (std::vector<std::string>{".", "..", "a.txt", "sub"}));

    ItemRef dir = Open(L"dir");
    FolderListing listing;
    ASSERT_EQ(listing.Open(dir), ListingResult::kOk);
    FolderEntry entry;
    while (listing.Next(&entry)) {
        if (entry.name == "sub" || entry.name == "a.txt") {
            EXPECT_EQ((entry.attributes & kAttributeDirectory) != 0, entry.name == "sub") << entry.name;
        }
    }
    // Next returns false both at the end and on a failure, and the last error tells them apart. It
    // has to be read before another call changes it.
    EXPECT_EQ(LastCrtError(), kCrtNoEntry);  // the end
    EXPECT_FALSE(listing.Next(&entry));

    // Many batches of directory records: every entry once, with its status.
    constexpr int kMany = 600;
    // The names alone come to 33380 bytes of UTF-16, so the listing has to fetch records
    // repeatedly. Mistakes where one batch meets the next would drop or repeat entries.
    for (int i = 0; i < kMany; ++i) MakeFile(L"many\\entry with a longer name " + std::to_wstring(i), "abc");
    std::vector<std::string> names;
    // Uses the listing that has just reached its end: opening it again must start afresh, with
    // nothing left from the earlier folder.
    ASSERT_EQ(listing.Open(Open(L"many")), ListingResult::kOk);
    while (listing.Next(&entry)) {
        names.push_back(entry.name);
        // The two dot entries stand for folders, so the size of 3 bytes does not apply to them.
        if (entry.name == "." || entry.name == "..") continue;
        EXPECT_TRUE(entry.hasInfo);
        EXPECT_EQ(entry.info.size, 3u) << entry.name;
    }
    EXPECT_EQ(LastCrtError(), kCrtNoEntry);
    // std::unique finds equal neighbours only, so the names must be sorted first.
    std::sort(names.begin(), names.end());
    // The two extra names are "." and "..".
    EXPECT_EQ(names.size(), size_t(kMany) + 2);
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "no entry twice";

    FolderListing ofFile;
    EXPECT_EQ(ofFile.Open(Open(L"dir\\a.txt")), ListingResult::kNotDirectory);
    EXPECT_EQ(ofFile.Open(Open(L"dir\\gone")), ListingResult::kMissing);
}

TEST_F(Win32Files, WritePermissionFollowsTheOwnerWriteBit) {
    MakeFile(L"f.txt");
    ItemRef item = Open(L"f.txt");
    ItemInfo info;
    // Mode 0444 lacks the owner's write bit 0200, which sets the read-only attribute. Mode 0644
    // has it, which clears the attribute again.
    ASSERT_TRUE(item.ChangeWritePermission(0444));
    ASSERT_TRUE(item.GetInfo(&info));
    EXPECT_TRUE(info.attributes & kAttributeReadOnly);
    // A read-only file's size is not changed, as "r+b" refuses it.
    EXPECT_FALSE(item.SetSize(0));
    EXPECT_EQ(LastCrtError(), kCrtAccessDenied);
    ASSERT_TRUE(item.ChangeWritePermission(0644));
    ASSERT_TRUE(item.GetInfo(&info));
    EXPECT_FALSE(info.attributes & kAttributeReadOnly);
    EXPECT_FALSE(Open(L"absent").ChangeWritePermission(0644));
    EXPECT_EQ(LastCrtError(), kCrtNoEntry);
}

TEST_F(Win32Files, SetSizeGrowsWithZerosAndCuts) {
    MakeFile(L"f.txt", "abcdef");
    ItemRef item = Open(L"f.txt");
    ASSERT_TRUE(item.SetSize(10));
    ItemInfo info;
    ASSERT_TRUE(item.GetInfo(&info));
    EXPECT_EQ(info.size, 10u);
    // Cuts into the original text, below the 6 bytes it had before growing, so "ab" must be left.
    ASSERT_TRUE(item.SetSize(2));
    std::ifstream in(Local(L"f.txt"), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "ab");
    // This is one more than the largest signed 64-bit number, the type Windows uses for file
    // sizes. Without the check it would turn negative.
    EXPECT_FALSE(item.SetSize(uint64_t(1) << 63));
    EXPECT_EQ(LastCrtError(), kCrtFileTooBig);
    fs::create_directories(Local(L"dir"));
    EXPECT_FALSE(Open(L"dir").SetSize(0));
    EXPECT_EQ(LastCrtError(), kCrtAccessDenied);
}

TEST_F(Win32Files, TimesAreSetOnFilesOnly) {
    MakeFile(L"f.txt");
    FILETIME old{};
    ULARGE_INTEGER ticks;
    // Converts 1000000000 seconds since 1970 into 100 ns steps since 1601. The union then hands
    // out the two 32-bit halves that FILETIME wants.
    ticks.QuadPart = (11644473600ULL + 1000000000ULL) * 10000000ULL;  // 2001-09-09
    old.dwLowDateTime = ticks.LowPart;
    old.dwHighDateTime = ticks.HighPart;
    {
        // The right to write attributes is enough for SetFileTime. Nothing is shared, so the
        // handle must be closed before the item is opened.
        HANDLE file = CreateFileW(Local(L"f.txt").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        ASSERT_TRUE(SetFileTime(file, nullptr, &old, &old));
        CloseHandle(file);
    }
    ItemRef item = Open(L"f.txt");
    ItemInfo info;
    ASSERT_TRUE(item.GetInfo(&info));
    EXPECT_EQ(info.lastWriteTime, 1000000000);
    EXPECT_EQ(info.lastAccessTime, 1000000000);
    // The flags stand for the access time and the write time, in that order. The access time must
    // still show the old value afterwards.
    ASSERT_TRUE(item.SetTimesToNow(false, true));
    ASSERT_TRUE(item.GetInfo(&info));
    EXPECT_GT(info.lastWriteTime, 1000000000);
    EXPECT_EQ(info.lastAccessTime, 1000000000);

    // A folder's times are set as a file's (through backup semantics).
    fs::create_directories(Local(L"dir"));
    ItemRef dir = Open(L"dir");
    // 1234500 ns is a whole number of 100 ns steps, so it reads back unchanged.
    ASSERT_TRUE(dir.SetTimes(std::nullopt, ItemRef::TimeToSet{1000000000, 1234500})) << LastCrtError();
    ASSERT_TRUE(dir.GetInfo(&info));
    EXPECT_EQ(info.lastWriteTime, 1000000000);
    EXPECT_EQ(info.lastWriteNanoseconds, 1234500u);
    ASSERT_TRUE(dir.SetTimesToNow(true, true));
    ASSERT_TRUE(dir.GetInfo(&info));
    EXPECT_GT(info.lastWriteTime, 1000000000);
}

TEST_F(Win32Files, FreeSpaceOfTheVolumeAnItemLiesOn) {
    MakeFile(L"f.txt");
    ItemRef top;
    ASSERT_EQ(Walk(top_, &top), WalkResult::kOk);
    FreeSpace ofTop, ofFile;
    ASSERT_TRUE(top.GetFreeSpace(&ofTop));
    ASSERT_TRUE(Open(L"f.txt").GetFreeSpace(&ofFile)) << "a file answers for its folder's volume";
    for (const FreeSpace& space : {ofTop, ofFile}) {
        EXPECT_GT(space.totalBytes, 0u);
        EXPECT_LE(space.totalFreeBytes, space.totalBytes);
        // A quota can leave the caller less than the volume has free, so the two figures need not
        // be equal.
        EXPECT_LE(space.freeBytesForCaller, space.totalFreeBytes);
        // The number of files is worked out from the bytes, one for each kNominalFileBytes, and is
        // capped at the largest 32-bit value so that large volumes do not wrap round.
        EXPECT_EQ(space.totalFiles, std::min<uint64_t>(space.totalBytes / kNominalFileBytes, 0xFFFFFFFFu));
        EXPECT_EQ(space.freeFiles, std::min<uint64_t>(space.totalFreeBytes / kNominalFileBytes, 0xFFFFFFFFu));
        EXPECT_EQ(space.freeFilesForCaller,
                  std::min<uint64_t>(space.freeBytesForCaller / kNominalFileBytes, 0xFFFFFFFFu));
    }
    // Compares the total size alone, because the free space can change between the two calls.
    EXPECT_EQ(ofFile.totalBytes, ofTop.totalBytes);
}

TEST_F(Win32Files, FoldersOnTheWayCannotBeRenamedWhileAnItemIsHeld) {
    MakeFile(L"dir\\f.txt");
    {
        // The item lives as long as this block. Its end releases the hold on the folder, which the
        // last rename of the test depends on.
        ItemRef item = Open(L"dir\\f.txt");
        EXPECT_FALSE(MoveFileExW(Local(L"dir").c_str(), Local(L"moved").c_str(), 0))
            << "a junction could take the folder's place under the walk";
        // The item itself stays free to change.
        EXPECT_TRUE(MoveFileExW(Local(L"dir\\f.txt").c_str(), Local(L"dir\\g.txt").c_str(), 0));
    }
    EXPECT_TRUE(MoveFileExW(Local(L"dir").c_str(), Local(L"moved").c_str(), 0));
}

TEST_F(Win32Files, ASymbolicLinkOrJunctionBelowTheTopIsNeverEntered) {
    VANTRY_SKIP_UNDER_WINE("symbolic links, junctions or reading reparse points");
    // Lies beside the top and not below it, so reading the file through the link would mean
    // leaving the share.
    fs::create_directories(folder_.Path() / L"outside");
    std::ofstream(folder_.Path() / L"outside" / L"secret.txt") << "secret";
    std::error_code error;
    // The overload with an error code reports a missing privilege without throwing, so the test
    // can skip.
    fs::create_directory_symlink(folder_.Path() / L"outside", Local(L"link"), error);
    if (error) GTEST_SKIP() << "creating a symbolic link needs the privilege or developer mode: " << error.message();
    ItemRef item;
    EXPECT_EQ(Walk(Windows(L"link\\secret.txt"), &item), WalkResult::kLinkInPath);
    // A link as the last name is opened as itself, while the walk above fails because the link
    // stands on the way.
    ItemRef link = Open(L"link");
    ItemInfo info;
    ASSERT_TRUE(link.GetInfo(&info));
    EXPECT_TRUE(info.attributes & kAttributeReparsePoint);
    FolderListing listing;
    // The link leads to a folder, yet it must not be listed as one, or its target's names would
    // show.
    EXPECT_EQ(listing.Open(link), ListingResult::kNotDirectory);
    EXPECT_FALSE(link.ChangeWritePermission(0644));
    EXPECT_EQ(LastCrtError(), kCrtInvalid);
    EXPECT_TRUE(link.SetTimesToNow(true, true)) << "the link's own times";
}

TEST_F(Win32Files, ADriveRootTopAnswersWithAnEmptyNameAndListsNoDotEntries) {
    // Keeps the drive letter, the colon and the backslash. Without the backslash, "C:" would mean
    // the current folder of that drive.
    std::string root = folder_.Drive().substr(0, 3);  // "C:\"
    ItemRef top;
    ASSERT_EQ(OpenBeneath(root, root, &top), WalkResult::kOk);
    // A drive root has no entry in a parent folder that could name it. The empty name differs from
    // the missing value that an absent item gives.
    EXPECT_EQ(top.StoredName(), std::optional<std::string>(""));
    FolderListing listing;
    ASSERT_EQ(listing.Open(top), ListingResult::kOk);
    FolderEntry entry;
    size_t entries = 0;
    while (listing.Next(&entry)) {
        EXPECT_NE(entry.name, ".");
        EXPECT_NE(entry.name, "..");
        ++entries;
    }
    // Shows that the loop ran at all, since an empty listing would pass the checks on the names.
    EXPECT_GT(entries, 0u);
}

TEST_F(Win32Files, DriveRootsAndItemKinds) {
    EXPECT_TRUE(IsDriveRoot("C:"));
    EXPECT_TRUE(IsDriveRoot("C:\\"));
    // Covers the long prefix, a small drive letter and a forward slash at once.
    EXPECT_TRUE(IsDriveRoot("\\\\?\\c:/"));
    EXPECT_FALSE(IsDriveRoot("C:\\Windows"));
    EXPECT_FALSE(IsDriveRoot("\\\\server\\share"));
    MakeFile(L"f.txt");
    EXPECT_EQ(ReadItemKind(top_), ItemKind::kFolder);
    EXPECT_EQ(ReadItemKind(Windows(L"f.txt")), ItemKind::kFileOrMissing);
    EXPECT_EQ(ReadItemKind(Windows(L"absent")), ItemKind::kFileOrMissing);
    // A relative path is not resolved against the current folder and gets the same answer as a
    // missing item.
    EXPECT_EQ(ReadItemKind("relative\\path"), ItemKind::kFileOrMissing);
}

TEST_F(Win32Files, RemovesAFolderTreeWithReadOnlyEntries) {
    MakeFile(L"stage\\a\\b\\f.txt");
    MakeFile(L"stage\\g.txt");
    SetFileAttributesW(Local(L"stage\\g.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    SetFileAttributesW(Local(L"stage\\a\\b").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
    // The calls that must fail come first, while the tree is still whole. This path would resolve
    // to the top itself, so removing it would take the entire share.
    EXPECT_EQ(RemoveFolderTreeBelow(top_, "stage\\.."), FolderRemoval::kRefused);
    EXPECT_EQ(RemoveFolderTreeBelow(top_, ""), FolderRemoval::kRefused);
    // The removal is meant for folders: a file is refused and stays, which the later removal of
    // "stage" relies on as its read-only entry.
    EXPECT_EQ(RemoveFolderTreeBelow(top_, "stage\\g.txt"), FolderRemoval::kRefused);
    EXPECT_EQ(RemoveFolderTreeBelow(top_, "absent\\x"), FolderRemoval::kMissing);
    EXPECT_EQ(RemoveFolderTreeBelow(top_, "stage"), FolderRemoval::kRemoved);
    EXPECT_FALSE(fs::exists(Local(L"stage")));
    EXPECT_TRUE(fs::exists(Local(L"")));
}

TEST(Win32DrivePaths, DrivePathsAreTheirOwnNativeForm) {
    // The letter becomes a capital, slashes turn into backslashes, and "sub/.." cancels out, which
    // leaves "C:\dir\f.txt".
    EXPECT_EQ(ToNativePath("c:/dir\\sub/../f.txt"), std::optional<std::string>("C:\\dir\\f.txt"));
    EXPECT_EQ(ToNativePath("\\\\?\\D:\\x\\"), std::optional<std::string>("D:\\x"));
    // Going up from the root stays at the root, so extra ".." parts cannot produce a path without
    // a drive.
    EXPECT_EQ(ToNativePath("C:\\..\\.."), std::optional<std::string>("C:\\"));
    EXPECT_EQ(ToNativePath("relative\\f"), std::nullopt);
    EXPECT_EQ(ToNativePath("\\\\server\\share"), std::nullopt);
    EXPECT_EQ(ToNativePath("\\\\?\\UNC\\server\\share"), std::nullopt);
    EXPECT_EQ(FromNativePath("C:\\a\\b"), std::optional<std::string>("C:\\a\\b"));

    wchar_t current[MAX_PATH] = {};
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, current), 0u);
    // Both sides go through the same normal form, so a different case of the drive letter does not
    // matter.
    EXPECT_EQ(CurrentFolder(), ToNativePath(Utf8(current)));
}

TEST(Win32Environment, ValuesComeBackInUtf8AndMissingOnesAsNone) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"VANTRY_TEST_VALUE", L"C:\\Users\\\u0416\u0435\u043d\u044f"));
    // The expected value is spelled in bytes, two for each Cyrillic letter, so the check does not
    // depend on how the compiler encodes narrow strings.
    EXPECT_EQ(GetEnvironmentVariable("VANTRY_TEST_VALUE"),
              std::optional<std::string>("C:\\Users\\\xD0\x96\xD0\xB5\xD0\xBD\xD1\x8F"));
    // A null value deletes the variable, which differs from setting it to an empty text. It also
    // leaves nothing behind for later tests in this process.
    ASSERT_TRUE(SetEnvironmentVariableW(L"VANTRY_TEST_VALUE", nullptr));
    EXPECT_EQ(GetEnvironmentVariable("VANTRY_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace vantry::platform
