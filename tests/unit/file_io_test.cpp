/*
 * Drives OpenedFile against real files in a local directory and checks the outcome from outside,
 * through std::ifstream and std::filesystem. A name reaches the code under test as Open(name),
 * while Local(name) gives the path for the independent check, so both must lead to the same file.
 * Failures are judged by the returned bool together with LastCrtError(), which is read right after
 * the call it belongs to. Opens are mostly table driven: a row holds the way to open, the expected
 * error and sometimes the content left behind.
 */
#include "platform/file_io.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/wine.h"
#include "unit/file_services_fixture.h"

namespace vantry::platform {
namespace {

// Binary mode keeps Windows from translating line ends. A missing file gives an empty string, just
// as an empty file does, so a caller that must tell them apart asks fs::exists first.
std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FileIoTest : public FileServicesTest {};

TEST_F(FileIoTest, WritesAreInTheFileAtOnceAndReadsStopAtTheEnd) {
    OpenedFile file;
    ASSERT_TRUE(file.OpenForWriting(Open("f.bin"), FileCreation::kCreateNew)) << LastCrtError();
    size_t written = 0;
    ASSERT_TRUE(file.WriteAt(0, "hello", 5, &written));
    EXPECT_EQ(written, 5u);
    // Beyond the end: the gap reads as zeros.
    ASSERT_TRUE(file.WriteAt(8, "xy", 2, &written));
    // Nothing is held back: another reader sees every byte before any flush or close.
    EXPECT_EQ(ReadWhole(Local("f.bin")), std::string("hello\0\0\0xy", 10));
    // The second write starts at 8 and is 2 long, so the size is 10; bytes 5 to 7 were not written
    // by either call.
    uint64_t size = 0;
    ASSERT_TRUE(file.GetSize(&size));
    EXPECT_EQ(size, 10u);

    OpenedFile reader;
    ASSERT_TRUE(reader.OpenForReading(Open("f.bin")));
    struct Case {
        uint64_t offset;
        size_t count;
        std::string expected;
    };
    // Strings with embedded zeros are built with an explicit length, as the literal alone would
    // end after "hello". With 10 bytes in the file, {9, 5} has one byte left and gives "y".
    const Case cases[] = {
        {0, 100, std::string("hello\0\0\0xy", 10)},  // more than the file has
        {0, 10, std::string("hello\0\0\0xy", 10)},   // exactly to the end
        {1, 3, "ell"},
        {9, 5, "y"},
        {10, 5, ""},                                  // at the end
        {1000, 5, ""},                                // beyond it
        {uint64_t(INT64_MAX) - 4, 5, ""},             // ends at the largest size
        {uint64_t(INT64_MAX) - 1, 5, ""},             // would end past it
        {uint64_t(INT64_MAX), 5, ""},
        {uint64_t(INT64_MAX) + 1, 5, ""},
        {UINT64_MAX, 5, ""},                          // beyond any file
    };
    for (const Case& c : cases) {
        std::string buffer(c.count, '?');
        size_t got = 99;
        ASSERT_TRUE(reader.ReadAt(c.offset, buffer.data(), c.count, &got)) << c.offset;
        EXPECT_EQ(buffer.substr(0, got), c.expected) << c.offset << "+" << c.count;
    }
    EXPECT_TRUE(file.Flush()) << LastCrtError();
    EXPECT_TRUE(file.Close());
    EXPECT_FALSE(file.Valid());
}

TEST_F(FileIoTest, CreationModesKeepCreateOrCutAsAsked) {
    struct Case {
        FileCreation creation;
        bool exists;
        bool opens;
        int error;
        // The dash separates a name with no file from an empty file, which has "" here.
        std::string contentAfter;  // "-" for no file
    };
    const Case cases[] = {
        {FileCreation::kOpenExisting, true, true, kCrtNoError, "old data"},
        {FileCreation::kOpenExisting, false, false, kCrtNoEntry, "-"},
        {FileCreation::kOpenOrCreate, true, true, kCrtNoError, "old data"},
        {FileCreation::kOpenOrCreate, false, true, kCrtNoError, ""},
        {FileCreation::kCreateNew, true, false, kCrtExists, "old data"},
        {FileCreation::kCreateNew, false, true, kCrtNoError, ""},
        {FileCreation::kCreateOrTruncate, true, true, kCrtNoError, ""},
        {FileCreation::kCreateOrTruncate, false, true, kCrtNoError, ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        // A fresh name for each row, f0 to f7, so rows with exists == false find nothing left by
        // an earlier one.
        std::string name = "f" + std::to_string(index++);
        if (c.exists) MakeFile(name, "old data");
        OpenedFile file;
        EXPECT_EQ(file.OpenForWriting(Open(name), c.creation), c.opens) << name;
        // Successful rows expect kCrtNoError even when the row before them failed, as the third
        // does after kCrtNoEntry in the second.
        EXPECT_EQ(LastCrtError(), c.error) << name;
        EXPECT_EQ(file.Valid(), c.opens) << name;
        EXPECT_EQ(fs::exists(Local(name)) ? ReadWhole(Local(name)) : std::string("-"), c.contentAfter) << name;
    }
}

// One failed open per named item, and why it failed.
struct RefusedOpen {
    const char* name;
    // Takes the file and the item, so one table can mix reads with writes of different creation
    // modes.
    std::function<bool(OpenedFile&, const ItemRef&)> open;
    int error;
};

auto Reading() {
    return [](OpenedFile& f, const ItemRef& item) { return f.OpenForReading(item); };
}

auto Writing(FileCreation creation) {
    // The mode is captured by value because the lambda outlives this call.
    return [creation](OpenedFile& f, const ItemRef& item) { return f.OpenForWriting(item, creation); };
}

class FileIoRefusalTest : public FileIoTest {
public:
    void ExpectRefused(const std::vector<RefusedOpen>& cases) const {
        for (const RefusedOpen& c : cases) {
            OpenedFile file;
            EXPECT_FALSE(c.open(file, Open(c.name))) << c.name;
            EXPECT_EQ(LastCrtError(), c.error) << c.name;
            EXPECT_FALSE(file.Valid()) << c.name;
        }
    }
};

TEST_F(FileIoRefusalTest, OnlyRegularFilesAreOpened) {
    fs::create_directory(Local("folder"));
    MakeFile("readonly", "kept");
    // Replaces the whole permission set, so no write bit remains.
    fs::permissions(Local("readonly"), fs::perms::owner_read);
    std::vector<RefusedOpen> cases = {
        {"folder", Reading(), kCrtAccessDenied},
        {"folder", Writing(FileCreation::kOpenOrCreate), kCrtAccessDenied},
        {"readonly", Writing(FileCreation::kOpenExisting), kCrtAccessDenied},
        {"readonly", Writing(FileCreation::kCreateOrTruncate), kCrtAccessDenied},
    };
#ifndef _WIN32
    ASSERT_EQ(mkfifo(Local("fifo").c_str(), 0666), 0);  // opening it for real would block
    cases.push_back({"fifo", Reading(), kCrtAccessDenied});
    cases.push_back({"fifo", Writing(FileCreation::kOpenExisting), kCrtAccessDenied});
#endif
    ExpectRefused(cases);
    // The refused kCreateOrTruncate must fail before it cuts anything, and reading the same file
    // must still work.
    EXPECT_EQ(ReadWhole(Local("readonly")), "kept");
    OpenedFile reader;
    EXPECT_TRUE(reader.OpenForReading(Open("readonly")));
}

TEST_F(FileIoRefusalTest, LinksAreNeverFollowed) {
    VANTRY_SKIP_UNDER_WINE("symbolic links");
    MakeFile("target", "secret");
    ASSERT_TRUE(test::MakeSymlink("target", Local("link"), false));
    // The target does not exist. A creating open that followed this link would make "nowhere",
    // which the last check of the test rules out.
    ASSERT_TRUE(test::MakeSymlink("nowhere", Local("dangling"), false));
    // kCreateNew reports kCrtExists even for the dangling link, since the link itself takes up the
    // name; the other modes report kCrtAccessDenied.
    ExpectRefused({
        {"link", Reading(), kCrtAccessDenied},
        {"link", Writing(FileCreation::kCreateOrTruncate), kCrtAccessDenied},
        {"link", Writing(FileCreation::kCreateNew), kCrtExists},
        {"dangling", Writing(FileCreation::kOpenOrCreate), kCrtAccessDenied},
        {"dangling", Writing(FileCreation::kCreateNew), kCrtExists},
    });
    EXPECT_EQ(ReadWhole(Local("target")), "secret");
    EXPECT_FALSE(fs::exists(Local("nowhere")));
}

TEST_F(FileIoTest, SizeChangesAndWritesNeedAFileOpenedForWriting) {
    MakeFile("f", "0123456789");
    OpenedFile writer;
    ASSERT_TRUE(writer.OpenForWriting(Open("f"), FileCreation::kOpenExisting));
    ASSERT_TRUE(writer.SetSize(4));
    EXPECT_EQ(ReadWhole(Local("f")), "0123");
    // Growing back from 4 to 6 must give zeros, not the old "45".
    ASSERT_TRUE(writer.SetSize(6));
    EXPECT_EQ(ReadWhole(Local("f")), std::string("0123\0\0", 6));
    EXPECT_FALSE(writer.SetSize(UINT64_MAX));
    EXPECT_EQ(LastCrtError(), kCrtFileTooBig);
    size_t written = 7;
    // The end, UINT64_MAX - 1 + 2, wraps to 0 in 64 bits, so a limit check on the plain sum would
    // let this through. The 7 set before shows that a failed write stores 0 itself.
    EXPECT_FALSE(writer.WriteAt(UINT64_MAX - 1, "ab", 2, &written));
    EXPECT_EQ(LastCrtError(), kCrtFileTooBig);
    EXPECT_EQ(written, 0u);

    OpenedFile reader;
    ASSERT_TRUE(reader.OpenForReading(Open("f")));
    EXPECT_FALSE(reader.Writable());
    // On a reader the two calls fail differently: kCrtBadDescriptor for the write,
    // kCrtAccessDenied for the size change.
    EXPECT_FALSE(reader.WriteAt(0, "x", 1, &written));
    EXPECT_EQ(LastCrtError(), kCrtBadDescriptor);
    EXPECT_FALSE(reader.SetSize(0));
    EXPECT_EQ(LastCrtError(), kCrtAccessDenied);
    // Still the 6 bytes from the second SetSize, so none of the refused calls touched the file.
    EXPECT_EQ(fs::file_size(Local("f")), 6u);

    OpenedFile none;
    uint64_t size = 0;
    size_t got = 0;
    char byte = 0;
    EXPECT_FALSE(none.GetSize(&size));
    EXPECT_FALSE(none.ReadAt(0, &byte, 1, &got));
    EXPECT_FALSE(none.Flush());
    // The last error checked before this was kCrtAccessDenied, so a leftover value cannot satisfy
    // this line.
    EXPECT_EQ(LastCrtError(), kCrtBadDescriptor);
    // Closing with nothing open counts as success.
    EXPECT_TRUE(none.Close());
}

TEST_F(FileIoTest, MovedFileKeepsItsDescriptorAndFailuresSurviveTheDestructor) {
    OpenedFile first;
    ASSERT_TRUE(first.OpenForWriting(Open("f"), FileCreation::kCreateNew));
    OpenedFile second(std::move(first));
    EXPECT_FALSE(first.Valid());
    size_t written = 0;
    EXPECT_TRUE(second.WriteAt(0, "moved", 5, &written));
    EXPECT_EQ(ReadWhole(Local("f")), "moved");
    {
        OpenedFile failing;
        EXPECT_FALSE(failing.OpenForReading(Open("missing")));
    }
    EXPECT_EQ(LastCrtError(), kCrtNoEntry);
}

TEST_F(FileIoTest, AnOpenFileIsAtItsNameUntilTheNameLeadsElsewhere) {
    OpenedFile file;
    ASSERT_TRUE(file.OpenForWriting(Open("kept"), FileCreation::kCreateNew));
    // Opened just to create a second file, whose name exists but leads to something else.
    OpenedFile other;
    ASSERT_TRUE(other.OpenForWriting(Open("other"), FileCreation::kCreateNew));
    ASSERT_TRUE(other.Close());
    EXPECT_TRUE(file.IsAt(Open("kept")));
    EXPECT_FALSE(file.IsAt(Open("other")));
    EXPECT_FALSE(OpenedFile().IsAt(Open("kept"))) << "nothing open is nowhere";
    OpenedFile moved(std::move(file));
    EXPECT_TRUE(moved.IsAt(Open("kept")));
#ifndef _WIN32
    // Another program gives the name to another file, then takes it away
    // (Windows refuses both while the file is open).
    fs::rename(Local("other"), Local("kept"));
    // The name exists again but now leads to the other file, so IsAt has to compare files and not
    // names. Once the name is gone the answer is still a plain false.
    EXPECT_FALSE(moved.IsAt(Open("kept")));
    fs::remove(Local("kept"));
    EXPECT_FALSE(moved.IsAt(Open("kept")));
#endif
}

TEST_F(FileIoTest, NonAsciiNamesAreKeptAsUtf8) {
    // The literal is split after \xA9 because the following "e" is a hex digit and would be read
    // as part of the escape.
    const std::string name = "donn\xC3\xA9" "es-\xE6\x97\xA5\xE6\x9C\xAC.txt";  // données-日本.txt
    OpenedFile file;
    ASSERT_TRUE(file.OpenForWriting(Open(name), FileCreation::kCreateNew));
    size_t written = 0;
    ASSERT_TRUE(file.WriteAt(0, "x", 1, &written));
    EXPECT_EQ(ReadWhole(Local(name)), "x");
}

}  // namespace
}  // namespace vantry::platform
