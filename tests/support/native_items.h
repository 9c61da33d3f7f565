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
