/*
 * Checks, with tables of paths and expected answers, how Windows paths are classified and how the
 * way from one path to another is written. The first two tests cover the questions whether a path
 * is relative and whether it is an absolute drive path. The other two cover the relative text
 * itself, once for link targets, which must stay inside a share and come out with forward slashes,
 * and once in general, with backslashes. Where no relative path may be given, the expected value
 * is an empty optional.
 */
#include "platform/relative_paths.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantry::platform {
namespace {

TEST(RelativePathsTest, RelativeTestSeesSeparatorsAndDriveDesignators) {
    struct Case {
        const char* path;
        bool relative;
    };
    // The colon counts only as the second character after a letter: "ab:c" and "1:x" are plain
    // relative names. "C:x" is not relative here, although it names no absolute place either.
    const Case cases[] = {
        {"", true},           {"a", true},           {"a\\b", true},       {"..\\data\\f.txt", true},
        {".\\x", true},       {"ab:c", true},         {"\\x", false},       {"/x", false},
        {"\\\\?\\C:\\x", false}, {"\\\\server\\share", false}, {"C:\\x", false}, {"c:", false},
        {"C:x", false},       {"1:x", true},
    };
    for (const Case& c : cases) EXPECT_EQ(IsRelativePath(c.path), c.relative) << c.path;
}

TEST(RelativePathsTest, AbsoluteDrivePathsAreTold) {
    struct Case {
        const char* path;
        bool drive;
    };
    // This is not the opposite of the relative test: "C:x", "\x" and a server share answer false
    // to both. A bare "C:" counts as absolute, and the long form counts only with a drive behind
    // its prefix.
    const Case cases[] = {
        {"C:\\x", true},  {"c:/x", true},  {"C:", true},    {"\\\\?\\C:\\x", true}, {"C:x", false},
        {"\\x", false},   {"/etc", false}, {"x\\y", false}, {"\\\\server\\share", false}, {"", false},
        {"\\\\?\\UNC\\server\\share", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsAbsoluteDrivePath(c.path), c.drive) << c.path;
}

// A Windows host's link to a drive path: the way from the link's folder
// while the target lies in the link's share, nothing beyond it (the way out
// would show where the share lies on the host).
TEST(RelativePathsTest, ADrivePathTargetIsMadeRelativeOnlyInsideTheShare) {
    struct Case {
        const char* link;
        const char* top;
        const char* target;
        std::optional<std::string> expected;
    };
    // The way starts at the link's folder, so from C:\s\sub\link it climbs once to C:\s and then
    // goes down to data/f.txt. Dots are resolved before the share test, which turns C:\s\..\t\x
    // into C:\t\x, outside. Whole components are compared: C:\sx begins with the text C:\s but
    // lies beside it.
    const Case cases[] = {
        {"C:\\s\\sub\\link", "C:\\s", "C:\\s\\data\\f.txt", "../data/f.txt"},
        {"C:\\s\\sub\\link", "C:\\s", "C:\\s\\sub\\x", "./x"},
        {"C:\\s\\sub\\link", "C:\\s", "C:\\s", ".."},
        {"\\\\?\\C:\\s\\link", "\\\\?\\C:\\s", "c:\\S\\a", "./a"},  // long form, letter case ignored
        {"C:\\s\\sub\\link", "C:\\s", "C:\\s\\..\\t\\x", std::nullopt},
        {"C:\\s\\sub\\link", "C:\\s", "C:\\sx\\y", std::nullopt},
        {"C:\\s\\sub\\link", "C:\\s", "C:\\Windows", std::nullopt},
        {"C:\\s\\sub\\link", "C:\\s", "D:\\s\\x", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LinkTextOfDrivePathTarget(c.link, c.top, c.target, LetterCase::kIgnored), c.expected) << c.target;
}

TEST(RelativePathsTest, RelativePathClimbsAndDescends) {
    struct Case {
        const char* from;
        FromKind kind;
        const char* to;
        LetterCase letterCase;
        std::optional<std::string> expected;
    };
    // With kFile the last component of the start is dropped first, so C:\a\link starts from C:\a;
    // with kFolder the start is used whole.
    const auto F = FromKind::kFolder;
    const auto kFile = FromKind::kFile;
    const auto I = LetterCase::kIgnored;
    const auto S = LetterCase::kSignificant;
    // In the first row only C:\FolderA is common, so FolderB and FolderC give two climbs, followed
    // by FolderD\FolderE. A target at or below the start gets a leading "." instead of a climb.
    const Case cases[] = {
        {"C:\\FolderA\\FolderB\\FolderC", F, "C:\\FolderA\\FolderD\\FolderE", I, "..\\..\\FolderD\\FolderE"},
        {"C:\\a", F, "C:\\a\\b\\c.txt", I, ".\\b\\c.txt"},
        {"C:\\a\\b", F, "C:\\a\\b", I, "."},
        {"C:\\a\\b", F, "C:\\a", I, ".."},
        {"C:\\", F, "C:\\x", I, ".\\x"},
        {"C:", F, "C:\\x", I, ".\\x"},
        {"C:\\a\\link", kFile, "C:\\a\\data\\f.txt", I, ".\\data\\f.txt"},
        {"C:\\a\\sub\\link", kFile, "C:\\a\\data\\f.txt", I, "..\\data\\f.txt"},
        // Trailing separators, mixed separators and the long-path form change nothing.
        {"C:\\a\\b\\", F, "C:/a/c", I, "..\\c"},
        {"\\\\?\\C:\\a\\b", F, "C:\\a\\c", I, "..\\c"},
        {"C:\\a\\b", F, "\\\\?\\c:\\a\\c", I, "..\\c"},
        // Dots are resolved first, never above the root.
        {"C:\\a\\.\\b\\..\\b", F, "C:\\a\\x\\..\\c", I, "..\\c"},
        {"C:\\..\\a", F, "C:\\a\\b", I, ".\\b"},
        // Letter case: one folder on Windows, two on POSIX.
        {"C:\\Data\\x", F, "c:\\data\\y", I, "..\\y"},
        {"C:\\Data\\x", F, "C:\\data\\y", S, "..\\..\\data\\y"},
        {"C:\\a", F, "C:\\ä\\b", I, "..\\ä\\b"},
        // No relative path exists.
        {"C:\\a", F, "D:\\a", I, std::nullopt},
        {"C:\\a", F, "\\x", I, std::nullopt},
        {"a\\b", F, "C:\\a", I, std::nullopt},
        {"C:\\a", F, "C:x", I, std::nullopt},
        {"\\\\server\\share\\a", F, "\\\\server\\share\\b", I, std::nullopt},
        {"\\\\?\\UNC\\server\\share\\a", F, "C:\\a", I, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RelativePathTo(c.from, c.kind, c.to, c.letterCase), c.expected) << c.from << " -> " << c.to;
}

}  // namespace
}  // namespace vantry::platform
