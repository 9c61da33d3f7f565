// What the tests set and read of an item with the system's own calls, where
// std::filesystem of mingw-w64 falls short: it cannot set the times of a
// folder (its utime opens folders without backup semantics) and counts every
// file as one link.
#pragma once

#include "support/windows_header.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

namespace vantry::test {

#ifdef _WIN32
inline FILETIME FileTimeOf(int64_t seconds) {
    ULARGE_INTEGER ticks;
    ticks.QuadPart = uint64_t(seconds + 11644473600LL) * 10000000ULL;
    return FILETIME{ticks.LowPart, ticks.HighPart};
}
#endif

// Sets the access and write times (seconds since 1970) of a file, folder or,
// with followLinks false, a link itself.
inline void SetTimes(const std::filesystem::path& path, int64_t access, int64_t write, bool followLinks = true) {
#ifdef _WIN32
    HANDLE item = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                              nullptr);
    ASSERT_NE(item, INVALID_HANDLE_VALUE) << path;
    FILETIME accessTime = FileTimeOf(access), writeTime = FileTimeOf(write);
    EXPECT_TRUE(SetFileTime(item, nullptr, &accessTime, &writeTime)) << path;
    CloseHandle(item);
#else
    timespec times[2] = {{access, 0}, {write, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, followLinks ? 0 : AT_SYMLINK_NOFOLLOW), 0) << path;
#endif
}

// A time as the system keeps it: seconds since 1970 and the nanoseconds within.
struct NativeTime {
    int64_t seconds = 0;
    uint32_t nanoseconds = 0;
};

// Sets the access and write times of a file, folder or (followLinks false) a
// link to the nanosecond (Windows: to its 100 ns).
inline void SetExactTimes(const std::filesystem::path& path, NativeTime access, NativeTime write,
                          bool followLinks = true) {
#ifdef _WIN32
    HANDLE item = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                              nullptr);
    ASSERT_NE(item, INVALID_HANDLE_VALUE) << path;
    auto fileTime = [](NativeTime time) {
        ULARGE_INTEGER ticks;
        ticks.QuadPart = uint64_t(time.seconds + 11644473600LL) * 10000000ULL + time.nanoseconds / 100;
        return FILETIME{ticks.LowPart, ticks.HighPart};
    };
    FILETIME accessTime = fileTime(access), writeTime = fileTime(write);
    EXPECT_TRUE(SetFileTime(item, nullptr, &accessTime, &writeTime)) << path;
    CloseHandle(item);
#else
    timespec times[2] = {{time_t(access.seconds), long(access.nanoseconds)},
                         {time_t(write.seconds), long(write.nanoseconds)}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, followLinks ? 0 : AT_SYMLINK_NOFOLLOW), 0) << path;
#endif
}

// The access, write and status-change times the system reports for an item
// itself (a link is not followed); all 0 when they cannot be read.
struct NativeTimes {
    NativeTime access, write, change;
};
inline NativeTimes TimesOf(const std::filesystem::path& path) {
    NativeTimes times;
#ifdef _WIN32
    HANDLE item = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (item == INVALID_HANDLE_VALUE) return times;
    FILE_BASIC_INFO basic{};
    const bool read = GetFileInformationByHandleEx(item, FileBasicInfo, &basic, sizeof basic) != 0;
    CloseHandle(item);
    if (!read) return times;
    auto native = [](LARGE_INTEGER ticks) {
        const int64_t since1970 = ticks.QuadPart - 11644473600LL * 10000000LL;
        return NativeTime{since1970 / 10000000, uint32_t(since1970 % 10000000) * 100};
    };
    times = NativeTimes{native(basic.LastAccessTime), native(basic.LastWriteTime), native(basic.ChangeTime)};
#else
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return times;
    auto native = [](const timespec& time) { return NativeTime{int64_t(time.tv_sec), uint32_t(time.tv_nsec)}; };
    times = NativeTimes{native(status.st_atim), native(status.st_mtim), native(status.st_ctim)};
#endif
    return times;
}

// The number of names of a file; 0 when it cannot be read.
inline uint64_t HardLinkCount(const std::filesystem::path& path) {
#ifdef _WIN32
    HANDLE item = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (item == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION information{};
    const bool read = GetFileInformationByHandle(item, &information) != 0;
    CloseHandle(item);
    return read ? information.nNumberOfLinks : 0;
#else
    std::error_code error;
    const uintmax_t count = std::filesystem::hard_link_count(path, error);
    return error ? 0 : count;
#endif
}

}  // namespace vantry::test
