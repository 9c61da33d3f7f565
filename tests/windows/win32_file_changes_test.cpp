// The Win32 back end's file data and namespace changes on real folders: the
// share modes of open files, removal, creation, renaming, hard and symbolic
// links, tree removal and setting times. Cases Wine cannot show (links,
// reparse reads) skip there with the reason.
#include "platform/file_io.h"
#include "platform/file_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "windows/win32_share_fixture.h"

namespace vantry::platform {
namespace {

namespace fs = std::filesystem;
using test::Utf8;

// Mixes a letter of two UTF-8 bytes with characters of three, so that names used as folder, link,
// tree entry and link text go through both directions of the UTF-8 to UTF-16 conversion. The
// escapes keep the result independent of the source file's encoding.
const std::wstring kNonAscii = L"donn\u00e9es-\u65e5\u672c";

// The helpers look at the disk through plain Win32 and standard library calls, not through the
// back end under test, so that an error there cannot confirm itself.
class Win32FileChanges : public test::Win32ShareTest {
public:
    // Asks for attributes instead of opening, which works for folders too and, for a symbolic
    // link, answers for the link itself. The probe in the symbolic link test relies on this,
    // because its target does not exist.
    bool Present(const std::wstring& relative) const {
        return GetFileAttributesW(Local(relative).c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    // A file that is missing or cannot be opened gives an empty string, so a comparison with
    // non-empty text also proves that the file is there. Binary mode keeps the bytes as stored.
    std::string Content(const std::wstring& relative) const {
        std::ifstream in(Local(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The ASSERT leaves this helper and not the calling test, which goes on with the failure
    // recorded.
    void MakeReadOnly(const std::wstring& relative) const {
        DWORD attributes = GetFileAttributesW(Local(relative).c_str());
        ASSERT_TRUE(SetFileAttributesW(Local(relative).c_str(), attributes | FILE_ATTRIBUTE_READONLY));
    }
    // Opens the file as another program would, for writing or reading.
    bool OtherProgramOpens(const std::wstring& relative, DWORD access) const {
        // Shares reading, writing and deletion, so this open does not object to handles that exist
        // already. A refusal then comes from the share mode those handles were opened with.
        HANDLE file = CreateFileW(Local(relative).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        CloseHandle(file);
        return true;
    }
};

TEST_F(Win32FileChanges, AFileOpenForWritingDeniesWritingToOthersAndReadersCoexist) {
    MakeFile(L"f.bin", "0123456789");
    OpenedFile writer;
    // The writer stays open until its Close below. The share checks, the refused removal and the
    // reader's view of the new size all depend on it being held.
    ASSERT_TRUE(writer.OpenForWriting(Open(L"f.bin"), FileCreation::kOpenExisting)) << LastCrtError();
    EXPECT_FALSE(OtherProgramOpens(L"f.bin", GENERIC_WRITE)) << "deny write to others";
    EXPECT_TRUE(OtherProgramOpens(L"f.bin", GENERIC_READ));
    OpenedFile reader;
    // Windows checks share modes both ways: the reader must itself allow writing, or the writer's
    // existing access would make this open fail.
    ASSERT_TRUE(reader.OpenForReading(Open(L"f.bin"))) << "the library's own reader beside its writer";
    size_t written = 0, got = 0;
    // The file holds 10 bytes, so writing 2 bytes at offset 12 leaves a gap at 10 and 11 and moves
    // the end to 14. Reading from 8 then returns 6 bytes although the buffer has room for 20.
    ASSERT_TRUE(writer.WriteAt(12, "ab", 2, &written));
    char buffer[20] = {};
    ASSERT_TRUE(reader.ReadAt(8, buffer, sizeof buffer, &got));
    EXPECT_EQ(std::string(buffer, got), std::string("89\0\0ab", 6)) << "positional, and the gap reads as zeros";
    EXPECT_TRUE(writer.Flush()) << LastCrtError();
    EXPECT_TRUE(reader.Flush()) << "nothing to flush for a reader";
    EXPECT_FALSE(Open(L"f.bin").RemoveFile()) << "an open file is not removed under the library";
    EXPECT_EQ(LastCrtError(), kCrtAccessDenied);
    // The size belongs to the file and not to a handle, so the reader opened earlier must see 3 at
    // once. The cut leaves "012", which is checked after both are closed.
    ASSERT_TRUE(writer.SetSize(3));
    uint64_t size = 0;
    ASSERT_TRUE(reader.GetSize(&size));
    EXPECT_EQ(size, 3u);
    EXPECT_TRUE(writer.Close());
    EXPECT_TRUE(reader.Close());
    // Succeeds once the writer's handle is really gone, so this shows that Close releases the
    // denial and does not merely report success.
    EXPECT_TRUE(OtherProgramOpens(L"f.bin", GENERIC_WRITE));
    EXPECT_EQ(Content(L"f.bin"), "012");
}

TEST_F(Win32FileChanges, RemovalsTakeOnlyWhatEachIsFor) {
    MakeFile(L"file");
    MakeFile(L"readonly");
    MakeReadOnly(L"readonly");
    fs::create_directories(Local(L"empty"));
    fs::create_directories(Local(L"full"));
    MakeFile(L"full\\inner");
    struct Case {
        const wchar_t* name;
        // Both removals share this signature, so one table can run either of them on any name.
        bool (ItemRef::*remove)() const;
        bool removed;
        int error;
    };
    // The rows run in order on one folder. "empty" must first survive RemoveFile before
    // RemoveEmptyFolder takes it, and "readonly" must still exist when it is tried as a folder.
    const Case cases[] = {
        {L"file", &ItemRef::RemoveFile, true, kCrtNoError},
        {L"readonly", &ItemRef::RemoveFile, false, kCrtAccessDenied},
        {L"empty", &ItemRef::RemoveFile, false, kCrtAccessDenied},
        {L"missing", &ItemRef::RemoveFile, false, kCrtNoEntry},
        {L"readonly", &ItemRef::RemoveEmptyFolder, false, kCrtNotDirectory},
        {L"full", &ItemRef::RemoveEmptyFolder, false, kCrtNotEmpty},
        {L"empty", &ItemRef::RemoveEmptyFolder, true, kCrtNoError},
        {L"missing", &ItemRef::RemoveEmptyFolder, false, kCrtNoEntry},
    };
    for (const Case& c : cases) {
        EXPECT_EQ((Open(c.name).*c.remove)(), c.removed) << Utf8(c.name);
        // Success has to leave kCrtNoError as well: the removal of "empty" follows a row that
        // ended in kCrtNotEmpty. The temporary ItemRef is already destroyed here, so its release
        // must not disturb the error either.
        EXPECT_EQ(LastCrtError(), c.error) << Utf8(c.name);
        // An item should remain exactly when its removal was refused and it existed before.
        // "readonly" with kCrtAccessDenied is expected to be present; "missing" with kCrtNoEntry
        // is not.
        EXPECT_EQ(Present(c.name), !c.removed && c.error != kCrtNoEntry) << Utf8(c.name);
    }
    EXPECT_TRUE(Open(kNonAscii).CreateFolder());
    EXPECT_TRUE(fs::is_directory(Local(kNonAscii)));
    // The name counts as taken whether a folder or a file holds it, and the error is the same for
    // both.
    for (const wchar_t* taken : {L"full", L"readonly"}) {
        EXPECT_FALSE(Open(taken).CreateFolder()) << Utf8(taken);
        EXPECT_EQ(LastCrtError(), kCrtExists) << Utf8(taken);
    }
}

TEST_F(Win32FileChanges, AReadOnlyFolderIsNotRemoved) {
    fs::create_directories(Local(L"locked"));
    MakeReadOnly(L"locked");
    // Reads the attribute back to learn whether the file system kept it. Without the attribute,
    // the refusal expected below would have no cause.
    if (!(GetFileAttributesW(Local(L"locked").c_str()) & FILE_ATTRIBUTE_READONLY))
        VANTRY_SKIP_UNDER_WINE("the read-only attribute of a folder");
    EXPECT_FALSE(Open(L"locked").RemoveEmptyFolder());
    EXPECT_EQ(LastCrtError(), kCrtAccessDenied);
    EXPECT_TRUE(Present(L"locked"));
}

TEST_F(Win32FileChanges, TheTopIsNeverRemovedRenamedOrReplaced) {
    MakeFile(L"f");
    ItemRef top;
    ASSERT_EQ(Walk(top_, &top), WalkResult::kOk);
    // Nothing exists under this name, so when the top is refused as the source of a rename, an
    // occupied target cannot be the reason.
    ItemRef elsewhere = Open(L"elsewhere");
    // The calls differ in their arguments, so each is wrapped as a function without any and runs
    // in the loop below. The top is the item changed in most rows, and the target in RenameOnto
    // and CreateHardLink.
    const std::vector<std::pair<const char*, std::function<bool()>>> changes = {
        {"RemoveFile", [&] { return top.RemoveFile(); }},
        {"RemoveEmptyFolder", [&] { return top.RemoveEmptyFolder(); }},
        {"RemoveTree", [&] { return top.RemoveTree(); }},
        {"CreateFolder", [&] { return top.CreateFolder(); }},
        {"RenameTo", [&] { return top.RenameTo(elsewhere); }},
        {"RenameOnto", [&] { return Open(L"f").RenameTo(top); }},
        {"CreateHardLink", [&] { return Open(L"f").CreateHardLink(top); }},
        {"CreateSymbolicLink", [&] { return top.CreateSymbolicLink("f"); }},
    };
    for (const auto& [name, change] : changes) {
        EXPECT_FALSE(change()) << name;
        // One error covers every change, so the check for the top must come before the ordinary
        // ones. Otherwise CreateFolder would report kCrtExists, and RemoveEmptyFolder kCrtNotEmpty
        // because the top holds "f".
        EXPECT_EQ(LastCrtError(), kCrtAccessDenied) << name;
    }
    EXPECT_TRUE(Present(L"f"));
    EXPECT_TRUE(fs::is_directory(Local(L"")));
}

TEST_F(Win32FileChanges, RenameNeverReplacesAndChangesCaseInPlace) {
    MakeFile(L"a.txt", "A");
    MakeFile(L"b.txt", "B");
    MakeFile(L"folder\\inner.txt", "inner");
    fs::create_directories(Local(L"other"));
    struct Case {
        const wchar_t* from;
        const wchar_t* to;
        bool renamed;
        int error;
    };
    // Order matters: "a.txt" is refused on two taken names before it moves away, and "b.txt" is
    // renamed onto itself before its case changes. After a row that succeeds, the old name is
    // free.
    const Case cases[] = {
        {L"a.txt", L"b.txt", false, kCrtExists},
        {L"a.txt", L"folder", false, kCrtExists},
        {L"missing", L"c.txt", false, kCrtNoEntry},
        {L"a.txt", L"other\\a.txt", true, kCrtNoError},
        {L"folder", L"other\\moved", true, kCrtNoError},
        {L"b.txt", L"b.txt", true, kCrtNoError},  // onto itself: left alone
        {L"b.txt", L"B.TXT", true, kCrtNoError},  // only the case changes
    };
    for (const Case& c : cases) {
        // Both ItemRefs are temporaries that end with this statement. A reference kept into the
        // next row could hold folders on its way and block a later rename.
        EXPECT_EQ(Open(c.from).RenameTo(Open(c.to)), c.renamed) << Utf8(c.from) << " -> " << Utf8(c.to);
        EXPECT_EQ(LastCrtError(), c.error) << Utf8(c.from) << " -> " << Utf8(c.to);
    }
    EXPECT_EQ(Content(L"other\\a.txt"), "A");
    EXPECT_EQ(Content(L"other\\moved\\inner.txt"), "inner");
    // Lookup ignores case, so opening either spelling would prove nothing. The stored name shows
    // that the folder entry itself was rewritten.
    EXPECT_EQ(Open(L"b.txt").StoredName(), std::optional<std::string>("B.TXT"));
    EXPECT_EQ(Content(L"B.TXT"), "B");
    EXPECT_TRUE(Open(L"other\\moved").RenameTo(Open(kNonAscii)));
    EXPECT_EQ(Content(kNonAscii + L"\\inner.txt"), "inner");
}

TEST_F(Win32FileChanges, RenameReplacingReplacesACompatibleTargetAndKeepsAnyOther) {
    struct Case {
        const char* what;
        const wchar_t* from;
        const wchar_t* to;
        bool renamed;
        int error;
    };
    // The rows build on each other. "e.txt" is refused as a source, then serves as the file that
    // blocks a folder, and at last moves to "free.txt", which is the existing target of the final
    // row.
    const Case cases[] = {
        {"file over a file", L"a.txt", L"b.txt", true, kCrtNoError},
        {"file over a read-only file", L"c.txt", L"ro.txt", true, kCrtNoError},
        {"folder over an empty folder", L"folder", L"empty", true, kCrtNoError},
        {"folder over a folder with content", L"empty2", L"full", false, kCrtNotEmpty},
        {"file over a folder", L"e.txt", L"full", false, kCrtIsDirectory},
        {"folder over a file", L"empty2", L"e.txt", false, kCrtNotDirectory},
        {"onto a free name", L"e.txt", L"free.txt", true, kCrtNoError},
        {"missing source", L"missing", L"free.txt", false, kCrtNoEntry},
    };
    // Each file holds its own name as content, so the checks after the loop can tell which source
    // ended up under which target.
    for (const wchar_t* name : {L"a.txt", L"b.txt", L"c.txt", L"ro.txt", L"e.txt"}) MakeFile(name, Utf8(name));
    // Replacing takes a read-only target, although RemoveFile refuses to remove such a file by
    // itself.
    MakeReadOnly(L"ro.txt");
    MakeFile(L"folder\\inner.txt", "inner");
    MakeFile(L"full\\kept.txt", "kept");
    fs::create_directories(Local(L"empty"));
    fs::create_directories(Local(L"empty2"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Open(c.from).RenameReplacing(Open(c.to)), c.renamed);
        EXPECT_EQ(LastCrtError(), c.error);
        // A refused replacement must not have removed the target first. This holds for "missing"
        // too, since the row before it created "free.txt".
        if (!c.renamed) EXPECT_TRUE(Present(c.to));
    }
    EXPECT_EQ(Content(L"b.txt"), "a.txt");
    EXPECT_EQ(Content(L"ro.txt"), "c.txt");
    EXPECT_EQ(Content(L"empty\\inner.txt"), "inner");
    EXPECT_EQ(Content(L"full\\kept.txt"), "kept");
    EXPECT_EQ(Content(L"free.txt"), "e.txt");
    for (const wchar_t* gone : {L"a.txt", L"c.txt", L"e.txt", L"folder"}) EXPECT_FALSE(Present(gone)) << Utf8(gone);
    // This folder was the source of two refused renames, so it must still stand under its old
    // name.
    EXPECT_TRUE(fs::is_directory(Local(L"empty2")));
}

TEST_F(Win32FileChanges, RenameReplacingOfOneHardLinkOntoAnotherKeepsBoth) {
    MakeFile(L"one.txt", "shared");
    MakeFile(L"other.txt", "other");
    // The file called on is the existing one and the argument is the new name. From here on both
    // names lead to the same data.
    ASSERT_TRUE(Open(L"one.txt").CreateHardLink(Open(L"two.txt"))) << LastCrtError();
    EXPECT_TRUE(Open(L"one.txt").SameFileAs(Open(L"two.txt")));
    EXPECT_FALSE(Open(L"one.txt").SameFileAs(Open(L"other.txt")));
    // Reports success without changing anything, as POSIX rename does for two links to one file.
    // Treating it as a normal replacement would remove one of the names.
    EXPECT_TRUE(Open(L"one.txt").RenameReplacing(Open(L"two.txt"))) << LastCrtError();
    EXPECT_EQ(Content(L"one.txt"), "shared");
    EXPECT_EQ(Content(L"two.txt"), "shared");
}

TEST_F(Win32FileChanges, HardLinksShareTheFileAndRefuseFoldersAndExistingNames) {
    MakeFile(L"file.txt", "shared");
    MakeFile(L"taken.txt", "taken");
    fs::create_directories(Local(L"folder"));
    ASSERT_TRUE(Open(L"file.txt").CreateHardLink(Open(L"folder\\" + kNonAscii))) << LastCrtError();
    ItemInfo info;
    ASSERT_TRUE(Open(L"file.txt").GetInfo(&info));
    // The count includes the original name, so the first added link makes it 2.
    EXPECT_EQ(info.linkCount, 2u);
    // The stream is a temporary and closes at the end of this statement, so the appended byte is
    // written before the other name is read.
    std::ofstream(Local(L"folder\\" + kNonAscii), std::ios::app) << "!";
    EXPECT_EQ(Content(L"file.txt"), "shared!");
    // Two hard links are two entries: renaming one onto the other is refused.
    EXPECT_FALSE(Open(L"file.txt").RenameTo(Open(L"folder\\" + kNonAscii)));
    EXPECT_EQ(LastCrtError(), kCrtExists);
    // This pair is closest to a change of case: same file, same folder, other name. RenameTo must
    // compare the names too, since file identity alone would take the twin for the entry itself.
    ASSERT_TRUE(Open(L"file.txt").CreateHardLink(Open(L"twin.TXT")));
    EXPECT_FALSE(Open(L"file.txt").RenameTo(Open(L"twin.TXT")));
    EXPECT_EQ(LastCrtError(), kCrtExists);
    struct Case {
        const wchar_t* from;
        const wchar_t* to;
        int error;
    };
    const Case cases[] = {
        {L"file.txt", L"taken.txt", kCrtExists},
        {L"folder", L"folder_link", kCrtAccessDenied},
        {L"missing", L"new", kCrtNoEntry},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Open(c.from).CreateHardLink(Open(c.to))) << Utf8(c.from);
        EXPECT_EQ(LastCrtError(), c.error) << Utf8(c.from);
    }
    EXPECT_EQ(Content(L"taken.txt"), "taken");
    EXPECT_FALSE(Present(L"folder_link"));
}

TEST_F(Win32FileChanges, TreeRemovalTakesEverythingBelowAndReportsContentsFirst) {
    MakeFile(L"tree\\a\\b\\f.txt");
    MakeFile(L"tree\\g.txt");
    MakeFile(L"tree\\" + kNonAscii + L"\\h.txt");
    // RemoveFile and RemoveEmptyFolder refuse read-only items, while removing a tree must take
    // them. One file and one folder that is not empty cover both kinds.
    MakeReadOnly(L"tree\\g.txt");
    MakeReadOnly(L"tree\\a\\b");
    fs::create_directories(Local(L"tree\\empty"));
    MakeFile(L"file");
    std::vector<std::string> removed;
    ASSERT_TRUE(Open(L"tree").RemoveTree([&](const std::string& path) { removed.push_back(path); }))
        << LastCrtError();
    EXPECT_FALSE(Present(L"tree"));
    const std::string tree = Windows(L"tree");
    // Gives the index in the order of reports. A path that was not reported gets the size of the
    // list, which is larger than the index of the tree, so the comparisons below also catch a
    // missing report.
    auto position = [&](const std::string& path) {
        return std::find(removed.begin(), removed.end(), path) - removed.begin();
    };
    // Seven items lie below, three files and four folders, and the tree itself makes eight. A
    // second report for any path would show here.
    EXPECT_EQ(removed.size(), 8u);
    const std::wstring items[] = {L"a\\b\\f.txt", L"a\\b", L"a", L"g.txt", L"empty", kNonAscii + L"\\h.txt", kNonAscii};
    for (const std::wstring& item : items)
        EXPECT_LT(position(tree + "\\" + Utf8(item)), position(tree)) << Utf8(item);
    // Being reported before the tree is not enough for nested items: each must also come before
    // its own parent, since a folder can only go once it is empty.
    EXPECT_LT(position(tree + "\\a\\b\\f.txt"), position(tree + "\\a\\b"));
    EXPECT_LT(position(tree + "\\a\\b"), position(tree + "\\a"));
    EXPECT_EQ(removed.back(), tree);

    EXPECT_FALSE(Open(L"file").RemoveTree());
    EXPECT_EQ(LastCrtError(), kCrtNotDirectory);
    EXPECT_FALSE(Open(L"missing").RemoveTree());
    EXPECT_EQ(LastCrtError(), kCrtNoEntry);
}

TEST_F(Win32FileChanges, TreeRemovalHasNoPathLengthLimit) {
    // Far past MAX_PATH (260) and the walk's own limit, made with long paths.
    std::wstring deep = Local(L"deep").wstring();
    // The prefix turns off the MAX_PATH limit for the Win32 calls that build the tree.
    std::wstring path = L"\\\\?\\" + deep;
    ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
    // Each level adds a separator and 20 letters, so 40 levels add 840 units. The letters run from
    // a to z and start again at level 26.
    for (int level = 0; level < 40; ++level) {
        path += L"\\" + std::wstring(20, wchar_t(L'a' + level % 26));
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << level;
    }
    HANDLE file = CreateFileW((path + L"\\f.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    // Proves that the setup really went past the usual limits, so that a shorter tree cannot let
    // the test pass.
    ASSERT_GT(path.size(), 800u);
    size_t removed = 0;
    ASSERT_TRUE(Open(L"deep").RemoveTree([&](const std::string&) { ++removed; })) << LastCrtError();
    // The top folder "deep", its 40 levels and the one file.
    EXPECT_EQ(removed, 42u);
    EXPECT_FALSE(Present(L"deep"));
}

TEST_F(Win32FileChanges, TimesAreSetAsGivenToTheHundredNanoseconds) {
    MakeFile(L"f.txt");
    ItemRef item = Open(L"f.txt");
    // The first argument is the access time, the second the write time. A file time counts steps
    // of 100 ns, so 500 is kept as 5 steps, while 999999999 loses its last 99 and reads back as
    // 999999900.
    ASSERT_TRUE(item.SetTimes(ItemRef::TimeToSet{1000000000, 500}, ItemRef::TimeToSet{1100000000, 999999999}))
        << LastCrtError();
    ItemInfo info;
    ASSERT_TRUE(item.GetInfo(&info));
    EXPECT_EQ(info.lastAccessTime, 1000000000);
    EXPECT_EQ(info.lastAccessNanoseconds, 500u);
    EXPECT_EQ(info.lastWriteTime, 1100000000);
    EXPECT_EQ(info.lastWriteNanoseconds, 999999900u) << "to the 100 ns of a file time";
    // An empty optional leaves that time alone. The value -1 is the last second of 1969, so a
    // negative number must not be taken for an error or for "not given".
    ASSERT_TRUE(item.SetTimes(std::nullopt, ItemRef::TimeToSet{-1, 0}));  // before 1970 is fine
    ASSERT_TRUE(item.GetInfo(&info));
    EXPECT_EQ(info.lastAccessTime, 1000000000) << "left as it is";
    EXPECT_EQ(info.lastWriteTime, -1);

    struct Case {
        const char* what;
        ItemRef::TimeToSet time;
    };
    // File times count from 1601, which is -11644473600 in seconds since 1970. That moment is a
    // tick count of zero, and SetFileTime leaves a time unchanged when given zero, so accepting it
    // would report a change that did not happen.
    const Case invalid[] = {
        {"nanoseconds above 999999999", {1000000000, 1000000000}},
        {"before 1601", {-11644473601LL, 0}},
        {"1601 itself, which reads as keep", {-11644473600LL, 0}},
        {"beyond any file time", {INT64_MAX, 0}},
    };
    for (const Case& c : invalid) {
        EXPECT_FALSE(item.SetTimes(c.time, std::nullopt)) << c.what;
        EXPECT_EQ(LastCrtError(), kCrtInvalid) << c.what;
    }
    fs::create_directories(Local(L"dir"));
    EXPECT_TRUE(Open(L"dir").SetTimes(ItemRef::TimeToSet{1000000000, 0}, std::nullopt)) << "folders too";
}

TEST_F(Win32FileChanges, SymbolicLinkTextsAreRefusedWhenEmptyOrTaken) {
    MakeFile(L"file", "kept");
    fs::create_directories(Local(L"folder"));
    struct Case {
        const wchar_t* name;
        std::string target;
        int error;
    };
    // The first two rows pair a usable text with a taken name, the last two a free name with an
    // unusable text, so each refusal has one cause. The explicit length 3 carries the zero byte
    // into the string.
    const Case cases[] = {
        {L"file", "x", kCrtExists},
        {L"folder", "x", kCrtExists},
        {L"new", "", kCrtInvalid},
        {L"new", std::string("a\0b", 3), kCrtInvalid},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Open(c.name).CreateSymbolicLink(c.target)) << Utf8(c.name);
        EXPECT_EQ(LastCrtError(), c.error) << Utf8(c.name);
    }
    EXPECT_EQ(Content(L"file"), "kept");
    EXPECT_FALSE(Present(L"new"));
    LinkTarget target;
    // An existing item that is no link gives kCrtInvalid, as readlink does with EINVAL, which
    // keeps it apart from the missing name below.
    for (const wchar_t* name : {L"file", L"folder"}) {
        EXPECT_FALSE(Open(name).ReadLinkTarget(&target)) << Utf8(name);
        EXPECT_EQ(LastCrtError(), kCrtInvalid) << Utf8(name);
    }
    EXPECT_FALSE(Open(L"missing").ReadLinkTarget(&target));
    EXPECT_EQ(LastCrtError(), kCrtNoEntry);
}

TEST_F(Win32FileChanges, SymbolicLinksStoreTheTextAndReadBackAsStored) {
    VANTRY_SKIP_UNDER_WINE("symbolic links or reading reparse points");
    fs::create_directories(Local(L"sub"));
    // Tries a real link, because the right to make one depends on the account and the system
    // settings. The target "x" does not exist, which must not prevent the link.
    if (!Open(L"sub\\probe").CreateSymbolicLink("x") || !Present(L"sub\\probe"))
        GTEST_SKIP() << "making a symbolic link needs the privilege or developer mode: " << LastCrtError();
    const std::string share = top_;
    struct Case {
        std::string given;  // the client's text
        LinkTargetForm form;
        std::string text;
    };
    // Relative texts come back with forward slashes whichever kind was given, while drive paths
    // keep their backslashes. The last row picks a drive letter other than the share's: Y if the
    // share is on Z, otherwise Z.
    const Case cases[] = {
        {"../data/f.txt", LinkTargetForm::kText, "../data/f.txt"},
        {"..\\data\\f.txt", LinkTargetForm::kText, "../data/f.txt"},
        {"missing-target", LinkTargetForm::kText, "missing-target"},
        {Utf8(kNonAscii) + "/f", LinkTargetForm::kText, Utf8(kNonAscii) + "/f"},
        // A drive path is the host's: the NFS service decides what a client sees of it.
        {share + "\\data\\f.txt", LinkTargetForm::kDrivePath, share + "\\data\\f.txt"},
        {std::string(1, share[0] == 'Z' ? 'Y' : 'Z') + ":\\elsewhere", LinkTargetForm::kDrivePath,
         std::string(1, share[0] == 'Z' ? 'Y' : 'Z') + ":\\elsewhere"},
    };
    int index = 0;
    for (const Case& c : cases) {
        std::wstring name = L"sub\\link" + std::to_wstring(index++);
        ASSERT_TRUE(Open(name).CreateSymbolicLink(c.given)) << c.given << ": " << LastCrtError();
        ItemInfo info;
        ASSERT_TRUE(Open(name).GetInfo(&info));
        // The information must describe the link and not its target, which does not exist for
        // these rows.
        EXPECT_TRUE(info.attributes & kAttributeReparsePoint) << c.given;
        LinkTarget target;
        ASSERT_TRUE(Open(name).ReadLinkTarget(&target)) << c.given << ": " << LastCrtError();
        EXPECT_EQ(target.form, c.form) << c.given;
        EXPECT_EQ(target.text, c.text) << c.given;
    }
    // Links go as links, never entered or followed.
    MakeFile(L"data\\keep.txt", "keep");
    // Points at a folder with content, so a tree removal that entered links would delete
    // "keep.txt", which lies outside "sub".
    ASSERT_TRUE(Open(L"sub\\to-data").CreateSymbolicLink(share + "\\data"));
    EXPECT_TRUE(Open(L"sub\\link0").RemoveFile());
    EXPECT_TRUE(Open(L"sub").RemoveTree());
    EXPECT_EQ(Content(L"data\\keep.txt"), "keep");
}

}  // namespace
}  // namespace vantry::platform
