#include "share/export_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "net/record_buffers.h"
#include "platform/drive_paths.h"
#include "support/environment_variables.h"

using vantry::net::RecordBuffers;
using vantry::share::ExportTable;
using vantry::share::MountResolution;
using vantry::share::NormalizeRealPath;
using vantry::share::ResolveMountPath;
using vantry::share::RequestFault;
using vantry::share::ResolveRequestedPath;

namespace {

struct Resolution {
    const char* request;
    const char* local;
    bool matched;
};

void ExpectResolutions(const ExportTable& exports, std::initializer_list<Resolution> cases) {
    for (const Resolution& c : cases) {
        MountResolution r = ResolveRequestedPath(c.request, exports);
        EXPECT_EQ(r.matched, c.matched) << c.request;
        EXPECT_EQ(r.localPath, c.local) << c.request;
    }
}

constexpr uint32_t kSentinel = 0xCAFEBABE;

// A dirpath argument as it arrives: length word, bytes, padding, then a sentinel word.
void FillArgument(RecordBuffers& s, uint32_t lengthWord, const std::string& bytes) {
    std::vector<uint8_t> wire = {uint8_t(lengthWord >> 24), uint8_t(lengthWord >> 16), uint8_t(lengthWord >> 8),
                                 uint8_t(lengthWord)};
    wire.insert(wire.end(), bytes.begin(), bytes.end());
    while (wire.size() % 4 != 0) wire.push_back(0);
    for (int shift = 24; shift >= 0; shift -= 8) wire.push_back(uint8_t(kSentinel >> shift));
    std::memcpy(s.InputBuffer(), wire.data(), wire.size());
    s.SetInput(0, uint32_t(wire.size()));
}

uint32_t NextWord(RecordBuffers& s) {
    uint32_t word = 0;
    s.ReadUInt32(&word);
    return word;
}

}  // namespace

TEST(ExportPaths, ResolvesOnlyAtSeparatorBoundaries) {
    ExportTable exports;
    exports.Insert("/docs", "\\\\?\\C:\\docs");
    exports.Insert("/sh", "\\\\?\\C:\\sh");
    exports.Insert("/share/", "\\\\?\\C:\\share\\");
    exports.Insert("/drive", "\\\\?\\D:\\");
    ExpectResolutions(exports, {
        {"/docs", "\\\\?\\C:\\docs", true},
        {"/docs/", "\\\\?\\C:\\docs", true},  // trailing separators of request and key
        {"/docs//", "\\\\?\\C:\\docs", true},
        {"/docs/a/b", "\\\\?\\C:\\docs\\a\\b", true},
        {"/docs\\a", "\\\\?\\C:\\docs\\a", true},
        {"/docs/...", "\\\\?\\C:\\docs\\...", true},  // a name, not a step up
        {"/sh", "\\\\?\\C:\\sh", true},
        {"/share/x", "\\\\?\\C:\\share\\x", true},  // the key /sh does not capture /share
        {"/docsare", "d:ocsare", false},          // a sibling of /docs, not inside it
        {"/drive", "\\\\?\\D:\\", true},          // a drive root keeps its separator
        {"/drive/x/y", "\\\\?\\D:\\x\\y", true},  // and is not doubled
        {"/c/Users/x", "c:\\Users\\x", false},    // no entry: drive form, refused
        {"/", "", false},
        {"", "", false},
    });
}

TEST(ExportPaths, RefusesStepsOutOfTheMatchedExport) {
    ExportTable exports;
    exports.Insert("", "\\share");
    ExpectResolutions(exports, {
        {"/", "\\share", true},
        {"/docs/a", "\\share\\docs\\a", true},  // the empty key matches every request
        {"/../../etc", ".:.\\..\\etc", false},
        {"/docs/../..", "d:ocs\\..\\..", false},
        {"/./x", ".:\\x", false},
        {"/a\\..\\b", "a:\\..\\b", false},
        {"docs", "o:cs", false},  // would be glued onto \share as \sharedocs
    });
}

// Any request the wire allows resolves whatever the length of the export's
// own path, up to what the system serves; beyond that it is too long.
TEST(ExportPaths, ResolvedPathsAreBoundedByTheSystemOnly) {
    ExportTable exports;
    exports.Insert("/d", "\\x");
    const std::string request = "/d/" + std::string(1021, 'a');
    MountResolution r = ResolveRequestedPath(request, exports);
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.localPath, "\\x\\" + std::string(1021, 'a'));

    const std::string deepFolder = "C:\\" + std::string(1500, 'f');
    exports.Insert("/e", deepFolder);
    r = ResolveRequestedPath("/e/" + std::string(1021, 'a'), exports);
    EXPECT_TRUE(r.matched) << "2.5 KB: past the old 1024-byte bound";
    EXPECT_EQ(r.localPath, deepFolder + "\\" + std::string(1021, 'a'));

    exports.Insert("/f", "C:\\" + std::string(32760, 'f'));  // past PATH_MAX and the long form's bound
    r = ResolveRequestedPath("/f/" + std::string(1021, 'a'), exports);
    EXPECT_FALSE(r.matched);
    EXPECT_EQ(r.fault, RequestFault::kTooLong);
    EXPECT_TRUE(r.localPath.empty());
}

TEST(ExportPaths, ReadsTheArgumentWithItsPadding) {
    ExportTable exports;
    exports.Insert("/d", "\\x");
    RecordBuffers s;
    FillArgument(s, 5, "/d/ab");
    MountResolution r = ResolveMountPath(s, exports);
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.localPath, "\\x\\ab");
    EXPECT_EQ(NextWord(s), kSentinel);  // three padding bytes consumed
}

TEST(ExportPaths, FaultyArgumentsResolveNothing) {
    ExportTable exports;
    exports.Insert("", "\\share");
    exports.Insert("/demo", "\\\\?\\C:\\demo");
    struct Case { const char* what; uint32_t lengthWord; std::string bytes; RequestFault fault; };
    const Case cases[] = {
        // A NUL would cut the path short: /demo\0/.. is not /demo.
        {"NUL inside", 9, std::string("/demo\0/..", 9), RequestFault::kHoldsNul},
        {"NUL at the end", 6, std::string("/demo\0", 6), RequestFault::kHoldsNul},
        {"1025 bytes", 1025, "/demo/" + std::string(1019, 'a'), RequestFault::kTooLong},
        {"largest length word", 0xFFFFFFFFu, "/demo", RequestFault::kTooLong},
        {"cut short", 12, "/dem", RequestFault::kCut},
    };
    RecordBuffers s;
    for (const Case& c : cases) {
        FillArgument(s, c.lengthWord, c.bytes);
        MountResolution r = ResolveMountPath(s, exports);
        EXPECT_EQ(r.fault, c.fault) << c.what;
        EXPECT_FALSE(r.matched) << c.what;
        EXPECT_EQ(r.localPath, "") << c.what;
    }
    FillArgument(s, 6, std::string("/demo/", 6));
    EXPECT_EQ(ResolveMountPath(s, exports).fault, RequestFault::kNone);
}

TEST(ExportPaths, ReadsAtMost1024RequestBytes) {
    ExportTable exports;
    exports.Insert("/d", "\\x");
    const std::string whole = "/d/" + std::string(1021, 'a');
    RecordBuffers s;
    FillArgument(s, 1024, whole);
    MountResolution r = ResolveMountPath(s, exports);
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.localPath, "\\x\\" + std::string(1021, 'a'));
    EXPECT_EQ(NextWord(s), kSentinel);

    // 1030 bytes are refused whole rather than resolved from their first 1024.
    FillArgument(s, 1030, whole + "zzzzzz");
    r = ResolveMountPath(s, exports);
    EXPECT_FALSE(r.matched);
    EXPECT_EQ(r.fault, RequestFault::kTooLong);
    EXPECT_EQ(r.localPath, "");
}

TEST(ExportPaths, TheLongestKeyAtOrAboveTheRequestWins) {
    ExportTable exports;
    exports.Insert("", "\\share");  // the alias "/"
    exports.Insert("\\share\\demo", "\\\\?\\C:\\demo");
    exports.Insert("/docs", "\\\\?\\C:\\docs");
    ExpectResolutions(exports, {
        {"\\share\\demo", "\\\\?\\C:\\demo", true},  // as EXPORT lists it
        {"\\share\\demo\\", "\\\\?\\C:\\demo", true},
        {"/docs", "\\\\?\\C:\\docs", true},
        {"/docs/a", "\\\\?\\C:\\docs\\a", true},
        {"\\share\\demo\\x", "\\\\?\\C:\\demo\\x", true},
        {"/docsx", "\\share\\docsx", true},  // no separator after /docs: the alias
        {"/docs/../x", "d:ocs\\..\\x", false},  // a step out of the export is refused, not retried above it
        {"/", "\\share", true},
    });
}

// Every spelling of a path resolves as its plain form, or is refused: extra,
// trailing or backward separators never pass a key and reach the alias's
// folder (where the host keeps its items' placeholders) instead.
TEST(ExportPaths, EverySpellingResolvesAsItsPlainForm) {
    ExportTable exports;
    exports.Insert("", "\\share");  // the alias "/"
    exports.Insert("\\share\\demo", "\\\\?\\C:\\demo");
    exports.Insert("/docs/", "\\\\?\\C:\\docs");
    struct Case { const char* plain; std::vector<const char*> spellings; };
    const Case cases[] = {
        {"/s3", {"//s3", "///s3", "////s3", "\\s3", "\\\\s3", "/s3/", "/s3//", "/s3\\", "/\\/s3"}},
        {"/s3/sub", {"//s3//sub", "///s3/sub/", "\\s3\\sub", "/s3\\\\sub"}},
        {"\\share\\demo", {"/share/demo", "//share//demo", "\\\\share\\demo\\", "///share\\demo//"}},
        {"\\share\\demo\\x", {"//share/demo//x", "/share\\demo/x/"}},
        {"/docs", {"//docs", "/docs///", "\\docs"}},
        {"/", {"//", "///", "\\", "/\\"}},
    };
    for (const Case& c : cases) {
        const MountResolution plain = ResolveRequestedPath(c.plain, exports);
        ASSERT_TRUE(plain.matched) << c.plain;
        for (const char* spelling : c.spellings) {
            const MountResolution r = ResolveRequestedPath(spelling, exports);
            EXPECT_TRUE(r.matched) << spelling;
            EXPECT_EQ(r.localPath, plain.localPath) << spelling << " as " << c.plain;
        }
    }
    // A "." or ".." component is refused however it is spelt.
    for (const char* refused : {"//./s3", "/s3/.", "/s3//./", "\\.\\s3", "///share/demo/.", "//docs\\..\\x"})
        EXPECT_FALSE(ResolveRequestedPath(refused, exports).matched) << refused;
}

TEST(ExportPaths, RefusesACutOffArgument) {
    ExportTable exports;
    exports.Insert("", "\\share");
    RecordBuffers s;
    const uint8_t wire[] = {0, 0, 0, 12, '/', 'd', 'o', 'c'};
    std::memcpy(s.InputBuffer(), wire, sizeof wire);
    s.SetInput(0, sizeof wire);
    EXPECT_FALSE(ResolveMountPath(s, exports).matched);
    s.SetInput(0, 2);  // not even a length word
    EXPECT_FALSE(ResolveMountPath(s, exports).matched);
}

// A text handed to NormalizeRealPath and what it should give.
struct NormalizeCase {
    const char* input;
    std::optional<std::string> expected;
};

TEST(ExportPaths, NormalizesDrivePathsOnly) {
    const NormalizeCase cases[] = {
        {"  C:\\Data\\\\  ", "\\\\?\\C:\\Data"},
        {"C:\\", "\\\\?\\C:\\"},
        {"C:\\a\\/", "\\\\?\\C:\\a\\"},
        {"C:/x/y", "\\\\?\\C:\\x\\y"},
        {"c:x", "\\\\?\\c:x"},
        {"\\\\?\\D:/x/y", "\\\\?\\D:\\x\\y"},
        {"\"C:\\quoted path\"", "\\\\?\\C:\\quoted path"},
        {"C:\\x\"", "\\\\?\\C:\\x"},  // a closing quote alone is dropped too
        {"\\\\server\\share", std::nullopt},
        {"\\\\?\\UNC\\server\\x", std::nullopt},
        {"\\\\.\\C:\\x", std::nullopt},
        {"abcdE:x", std::nullopt},
        {"relative\\x", std::nullopt},
        {"\\root\\x", std::nullopt},
        {"#C:\\x", std::nullopt},
        {".x", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\"\"", std::nullopt},
        {"\\\\\\", std::nullopt},
    };
    for (const NormalizeCase& c : cases) EXPECT_EQ(NormalizeRealPath(c.input), c.expected) << c.input;
}

#ifndef _WIN32
TEST(ExportPaths, NormalizesAbsoluteSystemPathsThroughTheDriveMapping) {
    std::optional<std::string> saved;
    if (const char* old = std::getenv("VANTRY_DRIVES")) saved = old;
    vantry::test::SetVariable("VANTRY_DRIVES", "C=/,D=/mnt/data");
    const NormalizeCase cases[] = {
        {"/home/me/docs", "\\\\?\\C:\\home\\me\\docs"},
        {"  \"/home/me/my docs/\"  ", "\\\\?\\C:\\home\\me\\my docs"},
        {"/mnt/data/x/", "\\\\?\\D:\\x"},
        {"/", "\\\\?\\C:\\"},
        {"//?/C:/x", "\\\\?\\C:\\x"},  // still the long drive form, not a system path
        {"/a\\b", std::nullopt},
    };
    for (const NormalizeCase& c : cases) EXPECT_EQ(NormalizeRealPath(c.input), c.expected) << c.input;
    vantry::test::SetVariable("VANTRY_DRIVES", "D=/mnt/data");
    EXPECT_EQ(NormalizeRealPath("/home/me"), std::nullopt) << "below no mapped drive";
    if (saved)
        vantry::test::SetVariable("VANTRY_DRIVES", saved->c_str());
    else
        vantry::test::UnsetVariable("VANTRY_DRIVES");
}
#else
// Windows has no second form: a host's path is a drive path or nothing.
TEST(ExportPaths, TakesOnlyDrivePathsOnWindows) {
    const NormalizeCase cases[] = {
        {"/home/me/docs", std::nullopt},
        {"C:/x/", "\\\\?\\C:\\x"},
        {"//?/C:/x", "\\\\?\\C:\\x"},
        {"\\\\server\\share", std::nullopt},
    };
    for (const NormalizeCase& c : cases) EXPECT_EQ(NormalizeRealPath(c.input), c.expected) << c.input;
}
#endif

TEST(ExportPaths, NormalizesTheCurrentFolderAndBoundsTheResult) {
    std::optional<std::string> current = vantry::platform::CurrentFolder();
    if (current) {
        EXPECT_EQ(NormalizeRealPath("."), "\\\\?\\" + *current);
        EXPECT_EQ(NormalizeRealPath(".\\x"), "\\\\?\\" + *current + "\\x");
    }
    EXPECT_EQ(NormalizeRealPath("C:\\" + std::string(1016, 'a'))->size(), 1023u);
    EXPECT_EQ(NormalizeRealPath("C:\\" + std::string(1017, 'a')), std::nullopt);
}
