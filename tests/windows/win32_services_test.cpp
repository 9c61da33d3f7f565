// The smaller Win32 services: random bytes, thread ids, the library's own
// files on native paths, and the host's paths in drive form.
#include "platform/drive_paths.h"
#include "platform/native_files.h"
#include "platform/random.h"
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "windows/win32_test_support.h"

namespace vantry::platform {
namespace {

namespace fs = std::filesystem;
using test::Utf8;

// Runs the small platform services against the live system, with no state shared between tests.
// The file tests each work in a TempFolder of their own: they hand UTF-8 paths to the library,
// then check the outcome through the library's queries or by reading the file back with a standard
// stream. The drive form test compares strings and needs no files.
TEST(Win32Random, FillsEveryByteAndNeverTheSameTwice) {
    std::vector<uint8_t> first(4096, 0), second(4096, 0);
    ASSERT_TRUE(FillRandom(first.data(), first.size()));
    ASSERT_TRUE(FillRandom(second.data(), second.size()));
    EXPECT_NE(first, second);
    std::array<int, 256> seen{};
    for (uint8_t byte : first) ++seen[byte];
    // An even spread gives 4096 / 256 = 16 zeros. The buffer starts zeroed, so a fill that left 64
    // or more bytes untouched would fail here.
    EXPECT_LT(seen[0], 64) << "4096 bytes hold about 16 zeros";
    EXPECT_TRUE(FillRandom(nullptr, 0));
}

TEST(Win32Threads, ThreadIdsAreTheSystemsOwn) {
    uint64_t mine = CurrentThreadId();
    EXPECT_EQ(mine, uint64_t(GetCurrentThreadId()));
    uint64_t other = 0;
    // The join orders the write to other before the reads below. The calling thread is still
    // alive, so its id cannot have been reused.
    std::thread([&] { other = CurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, mine);
}

std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Win32NativeFiles, AppendOnlyFilesAddAtTheEndUnderANonAsciiFolder) {
    test::TempFolder folder;
    EXPECT_EQ(NativeSeparator(), '\\');
    EXPECT_TRUE(IsNativeSeparator('\\'));
    EXPECT_TRUE(IsNativeSeparator('/'));
    const std::string logs = folder.Drive() + "\\\xD0\x96\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB";  // "Журнал"
    EXPECT_FALSE(NativePathExists(logs));
    ASSERT_TRUE(CreateNativeFolder(logs));
    EXPECT_TRUE(NativePathExists(logs));
    EXPECT_FALSE(CreateNativeFolder(logs)) << "already there";
    const std::string log = logs + "\\day.log";
    EXPECT_FALSE(CanOpenForReading(log));
    {
        AppendOnlyFile first = AppendOnlyFile::Open(log);
        AppendOnlyFile second = AppendOnlyFile::Open(log);  // another writer of the same log
        ASSERT_TRUE(first.IsOpen());
        ASSERT_TRUE(second.IsOpen());
        EXPECT_TRUE(first.Write("one\n"));
        EXPECT_TRUE(second.Write("two\n"));
        // A handle writing at its own position would put this at offset 4, right after "one\n",
        // and cover "two\n".
        EXPECT_TRUE(first.Write("three\n"));
        AppendOnlyFile moved = std::move(first);
        EXPECT_FALSE(first.IsOpen());
        EXPECT_TRUE(moved.Close());
        EXPECT_FALSE(moved.Write("late\n"));
    }
    EXPECT_TRUE(CanOpenForReading(log));
    // A narrow string given to fs::path is read in the system's code page, not as UTF-8, hence
    // Wide.
    EXPECT_EQ(ReadWhole(fs::path(test::Wide(log))), "one\ntwo\nthree\n");
    EXPECT_FALSE(AppendOnlyFile::Open(logs).IsOpen()) << "a folder is no log file";
}

TEST(Win32NativeFiles, FoldersPastMaxPathAreMadeOneByOne) {
    test::TempFolder folder;
    std::string path = folder.Drive();
    // Each pass adds 11 characters, so a 50-character start ends at 303 after 23 folders, past the
    // 260 of MAX_PATH. Every parent exists before its child is made.
    while (path.size() < 300) {
        path += "/abcdefghij";
        ASSERT_TRUE(CreateNativeFolder(path)) << path.size();
    }
    EXPECT_TRUE(NativePathExists(path + "/"));
    AppendOnlyFile file = AppendOnlyFile::Open(path + "\\f.log");
    ASSERT_TRUE(file.IsOpen());
    EXPECT_TRUE(file.Write("x"));
}

TEST(Win32DrivePaths, HostPathsAreTakenInDriveFormOnly) {
    // Accepted paths come back unchanged, slashes and prefix included.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"C:\\Users\\me", "C:\\Users\\me"},
        {"C:/Users/me", "C:/Users/me"},
        {"c:relative", "c:relative"},
        {"\\\\?\\D:\\data", "\\\\?\\D:\\data"},
        {"/home/me/docs", std::nullopt},
        {"\\\\server\\share", std::nullopt},
        {"\\\\?\\UNC\\server\\share", std::nullopt},
        {"relative\\path", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(HostPathInDriveForm(given), expected) << given;
}

}  // namespace
}  // namespace vantry::platform
