/*
 * Checks the log writer against real files, and the functions that choose and create its folder. A
 * marker in the application-data folder switches logging on; lines given to Log then reach the
 * day's file through a running writer, so tests poll the file before they compare it. Shutdown
 * ends the writing and may leave queued lines unwritten. The folder tests change environment
 * variables, which the whole process shares, so the order of their steps matters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "log/app_data.h"
#include "log/log_writer.h"
#include "platform/threads.h"
#include "support/environment_variables.h"
#include "support/temp_folder.h"

namespace {
using namespace vantry;
namespace fs = std::filesystem;

// The C library keeps the zone it last read, so a changed TZ has to be loaded with this call
// before local times are formatted.
void Tzset() {
#ifdef _WIN32
    _tzset();
#else
    ::tzset();
#endif
}

// Uses the local date, as the name of the day's log file does. The ten characters and their
// terminator fit the buffer of 16.
std::string Today() {
    std::time_t now = std::time(nullptr);
    std::tm local = test::LocalTime(now);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

std::string ReadAll(const fs::path& file) {
    // Binary mode keeps line endings as they were written, so Windows does not turn a carriage
    // return and line feed into one character. A file that is not there reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Waits until the file holds at least the given number of line feeds.
std::string WaitForLines(const fs::path& file, size_t lineFeeds) {
    std::string content;
    // Polls up to 500 times with 10 ms pauses, about five seconds. When time runs out the content
    // so far is returned, and it is the caller's comparison that fails.
    for (int i = 0; i < 500; ++i) {
        content = ReadAll(file);
        if (size_t(std::count(content.begin(), content.end(), '\n')) >= lineFeeds) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return content;
}

TEST(LogWriter, WithoutTheMarkerNothingRunsAndNothingIsCreated) {
    test::TempAppData appData;
    log::LogWriter writer(appData.Text());
    EXPECT_FALSE(writer.Enabled());
    EXPECT_FALSE(writer.WriterRunning());
    EXPECT_EQ(writer.Log("nobody reads this"), 0);
    // Shutdown has to be allowed even when no writer was ever started.
    writer.Shutdown();
    EXPECT_TRUE(fs::is_empty(appData.Path()));

    log::LogWriter noFolder("");  // no application-data folder: no marker is looked for
    EXPECT_FALSE(noFolder.Enabled());
}

TEST(LogWriter, TheMarkerGivesTheDaysFileAtOnceAndLinesInTheirOrder) {
    test::TempAppData appData;
    appData.WithLogging();
    log::LogWriter writer(appData.Text());
    ASSERT_TRUE(writer.Enabled());
    EXPECT_TRUE(writer.WriterRunning());
    fs::path file = appData.LogFolder() / ("ssl_server_log." + Today() + ".txt");
    EXPECT_TRUE(fs::exists(file)) << "the day's file is opened before any line";

    writer.Log("ssl server init");
    writer.Log("");
    writer.Log("two\nlines");
    // Three calls give four line feeds: one ends each entry, and "two\nlines" brings one of its
    // own, which is written as it is.
    std::string content = WaitForLines(file, 4);
    writer.Shutdown();

    // The id expected is that of the thread calling Log, not of the one that writes the file, so
    // it has to be taken when the line is handed over.
    std::string tid = std::to_string(platform::CurrentThreadId());
    // Milliseconds carry no leading zeros: the pattern takes 0, 5 or 42 but refuses 005.
    std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.(0|[1-9]\d{0,2}))";
    std::regex layout("^" + stamp + ", tid:" + tid + ", ssl server init\n" + stamp + ", tid:" + tid + ", \n" + stamp +
                      ", tid:" + tid + ", two\nlines\n$");
    EXPECT_TRUE(std::regex_match(content, layout)) << content;
}

TEST(LogWriter, LineLayoutByteForByte) {
    const char* oldTz = std::getenv("TZ");
    // Copied at once, because changing the variable may invalidate the pointer getenv returned.
    std::string savedTz = oldTz ? oldTz : "";
    // A fixed zone makes the expected local times the same on every machine.
    test::SetVariable("TZ", "UTC0");
    Tzset();
    const int64_t base = 1714979289000;  // 2024-05-06 07:08:09 UTC
    struct Case {
        int64_t time;
        uint64_t tid;
        std::string text;
        std::string line;
    } cases[] = {
        {base + 5, 5120, "ssl server init", "2024-05-06 07:08:09.5, tid:5120, ssl server init\n"},
        {base + 42, 1, "x", "2024-05-06 07:08:09.42, tid:1, x\n"},
        {base, 7, "zero", "2024-05-06 07:08:09.0, tid:7, zero\n"},
        {base + 999, 4294967296u, "", "2024-05-06 07:08:09.999, tid:4294967296, \n"},
        {base + 100, 2, "a\nb\n", "2024-05-06 07:08:09.100, tid:2, a\nb\n\n"},
    };
    // The fraction is the plain remainder in milliseconds: base + 5 ends in ".5" and base + 100 in
    // ".100", so it must not be read as a decimal fraction. EXPECT rather than ASSERT lets the
    // test go on to restore TZ after a mismatch.
    for (const Case& c : cases) EXPECT_EQ(log::FormatLogLine(c.time, c.tid, c.text), c.line);
    // A TZ that was not set before is removed again rather than left empty, since an empty value
    // can mean UTC instead of the system's zone.
    if (oldTz) test::SetVariable("TZ", savedTz.c_str());
    else test::UnsetVariable("TZ");
    Tzset();
}

// Shutdown drops what is still queued instead of waiting for it, so it
// returns however long the queue; what reached the file before is whole
// lines, the first ones handed over, in their order, and nothing follows.
TEST(LogWriter, ShutdownReturnsAndLeavesWholeLinesInTheirOrder) {
    test::TempAppData appData;
    appData.WithLogging();
    fs::path file = appData.LogFolder() / ("ssl_server_log." + Today() + ".txt");
    auto shutdownReturns = [](log::LogWriter& writer) {
        auto done = std::async(std::launch::async, [&] { writer.Shutdown(); });
        return done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    };
    {
        log::LogWriter writer(appData.Text());
        ASSERT_TRUE(writer.WriterRunning());
        constexpr int kLines = 20000;
        for (int i = 0; i < kLines; ++i) writer.Log("queued line " + std::to_string(i));
        // Waits for one complete line, so the checks below have content to look at however soon
        // the shutdown comes.
        WaitForLines(file, 1);
        ASSERT_TRUE(shutdownReturns(writer));
        EXPECT_FALSE(writer.WriterRunning());

        const std::string content = ReadAll(file);
        ASSERT_FALSE(content.empty());
        EXPECT_EQ(content.back(), '\n') << "no line is cut";
        std::istringstream lines(content);
        std::string line;
        int expected = 0;
        const std::regex layout(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{1,3}, tid:\d+, queued line (\d+)$)");
        for (std::smatch match; std::getline(lines, line); ++expected) {
            ASSERT_TRUE(std::regex_match(line, match, layout)) << line;
            // Line n of the file, counted from 0, must carry number n. A dropped, doubled or
            // swapped line breaks the match at once.
            ASSERT_EQ(std::stoi(match[1]), expected) << "lines are written in order, none skipped";
        }
        // Fewer lines than were queued is a valid result, because the shutdown may drop the rest.
        EXPECT_LE(expected, kLines);

        writer.Log("after the shutdown");
        EXPECT_TRUE(shutdownReturns(writer)) << "a second shutdown is harmless";
        EXPECT_EQ(ReadAll(file), content) << "nothing is written after the shutdown";
    }
    // A writer that has just started, or waits for work, stops as well.
    for (int i = 0; i < 20; ++i) {
        log::LogWriter writer(appData.Text());
        // Odd rounds shut down with a line just queued, even rounds with nothing to write.
        if (i % 2) writer.Log("one");
        ASSERT_TRUE(shutdownReturns(writer)) << i;
        EXPECT_FALSE(writer.WriterRunning());
    }
}

TEST(AppData, MakeDirBounds) {
    test::TempFolder folder("vantry-makedir-");
    std::string base = folder.Text() + "/";
    // Builds a path of exactly the given length, separator included. Nine-character folders are
    // added while more than ten characters are missing, then 'z' fills the rest: from a base of 50
    // to a length of 261 that is 23 folders, three 'z' and the separator. The base must be shorter
    // than the length asked for, or the subtraction wraps around.
    auto pathOfLength = [&](size_t length, bool trailingSeparator) {
        std::string path = base;
        while (path.size() + 10 < length) path += "abcdefgh/";
        path += std::string(length - path.size() - (trailingSeparator ? 1 : 0), 'z');
        if (trailingSeparator) path += '/';
        return path;
    };

    std::string tooLong = pathOfLength(261, true);
    EXPECT_EQ(log::makeDir(tooLong), -1);
    // The length must therefore be checked before the first folder is made, not when the limit is
    // reached on the way.
    EXPECT_FALSE(fs::exists(base + "abcdefgh")) << "nothing is created for a path that is too long";

    std::string longest = pathOfLength(260, true);
    EXPECT_EQ(log::makeDir(longest), 0);
    EXPECT_TRUE(fs::is_directory(longest));

    EXPECT_EQ(log::makeDir(base + "one/two/last"), 0);
    EXPECT_TRUE(fs::is_directory(base + "one/two"));
    EXPECT_FALSE(fs::exists(base + "one/two/last")) << "the last component needs a trailing separator";

    // The temporary stream closes at the end of this statement, leaving an ordinary file where the
    // next call needs a folder.
    std::ofstream(base + "file").put('x');
    EXPECT_EQ(log::makeDir(base + "file/below/"), -1);
}

#ifndef _WIN32
TEST(AppData, FolderComesFromAppDataThenXdgThenHome) {
    test::TempAppData scope;
    scope.MakeCurrent();
    test::SetVariable("APPDATA", "/srv/appdata");
    EXPECT_EQ(log::GetAppDataPath(), "/srv/appdata");
    EXPECT_EQ(log::LogMarkerPath(log::GetAppDataPath()), "/srv/appdata/Lumaro/logs/debug");
    test::SetVariable("VANTRY_DRIVES", "C=/srv/c");
    test::SetVariable("APPDATA", "C:\\Users\\me\\AppData");
    EXPECT_EQ(log::GetAppDataPath(), "/srv/c/Users/me/AppData") << "a drive path goes through the drive mapping";
    test::UnsetVariable("VANTRY_DRIVES");
    // Each variable is removed before the next is tried, since an earlier one would win: APPDATA,
    // then XDG_CONFIG_HOME, then HOME with "/.config" added.
    test::UnsetVariable("APPDATA");
    test::SetVariable("XDG_CONFIG_HOME", "/srv/xdg");
    EXPECT_EQ(log::GetAppDataPath(), "/srv/xdg");
    test::UnsetVariable("XDG_CONFIG_HOME");
    test::SetVariable("HOME", "/home/me");
    EXPECT_EQ(log::GetAppDataPath(), "/home/me/.config");
    test::UnsetVariable("HOME");
    EXPECT_EQ(log::GetAppDataPath(), "");
    EXPECT_EQ(log::GetLogPath(""), "") << "no log folder without an application-data folder";
    // The slash counts too: 1 + 1024 characters is one too many, while 1 + 1023 below just fits.
    test::SetVariable("APPDATA", ("/" + std::string(1024, 'a')).c_str());
    EXPECT_EQ(log::GetAppDataPath(), "") << "longer than 1024 characters";
    test::SetVariable("APPDATA", ("/" + std::string(1023, 'a')).c_str());
    EXPECT_EQ(log::GetAppDataPath().size(), 1024u);
}
#else
TEST(AppData, FolderIsAppDataAsItIsOnWindows) {
    test::TempAppData scope;
    scope.MakeCurrent();
    // The name is given as UTF-8, two bytes for each of its four letters, and must come back in
    // the same bytes.
    const std::string user = "C:\\Users\\\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\\AppData\\Roaming";  // a Cyrillic user name
    test::SetVariable("APPDATA", user.c_str());
    EXPECT_EQ(log::GetAppDataPath(), user) << "the wide environment keeps letters outside the code page";
    EXPECT_EQ(log::LogMarkerPath(log::GetAppDataPath()), user + "\\Lumaro\\logs\\debug");
    test::UnsetVariable("APPDATA");
    EXPECT_EQ(log::GetAppDataPath(), "") << "no APPDATA, no folder: HOME and XDG mean nothing here";
    // "C:\" adds three characters, so 1022 letters make 1025 and are refused, while 1021 make the
    // longest accepted path of 1024.
    test::SetVariable("APPDATA", ("C:\\" + std::string(1022, 'a')).c_str());
    EXPECT_EQ(log::GetAppDataPath(), "") << "longer than 1024 characters";
    test::SetVariable("APPDATA", ("C:\\" + std::string(1021, 'a')).c_str());
    EXPECT_EQ(log::GetAppDataPath().size(), 1024u);
}
#endif

}  // namespace
