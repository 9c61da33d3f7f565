// A temporary share for the file-service tests: a fresh folder mapped as
// drive T:, holding the share top "T:\share", with helpers that make and
// inspect items below it directly through the system.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/file_services.h"
#include "platform/file_walk_testing.h"
#include "support/temp_drive.h"

namespace vantry::platform {
namespace {

namespace fs = std::filesystem;

constexpr char kTop[] = "T:\\share";

[[maybe_unused]] int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A fresh folder mapped as drive T:, holding the share top "T:\share".
class FileServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        drive_.emplace("vantry_files_", 'T', "C=/,");
        folder_ = drive_->Folder();
        fs::create_directories(folder_ / "share");
    }

    void TearDown() override {
        ForceComponentWalkForTesting(false);
        drive_.reset();
    }

public:
    // The system path of a path below the share top ("sub/f.txt").
    fs::path Local(const std::string& relative) const {
        // UTF-8 on both systems (a plain string would be read in the code page on Windows).
        return folder_ / "share" / fs::path(std::u8string(relative.begin(), relative.end()));
    }

    static std::string Windows(const std::string& relative) {
        std::string path = std::string(kTop) + "\\" + relative;
        std::replace(path.begin(), path.end(), '/', '\\');
        return path;
    }

    void MakeFile(const std::string& relative, const std::string& content = "data") const {
        fs::create_directories(Local(relative).parent_path());
        std::ofstream(Local(relative), std::ios::binary) << content;
    }

    ItemRef Open(const std::string& relative) const {
        ItemRef item;
        EXPECT_EQ(OpenBeneath(kTop, Windows(relative), &item), WalkResult::kOk) << relative;
        return item;
    }

    ItemInfo Info(const std::string& relative) const {
        ItemInfo info;
        EXPECT_TRUE(Open(relative).GetInfo(&info)) << relative;
        return info;
    }

#ifndef _WIN32
    void SetTimes(const std::string& relative, timespec access, timespec write) const {
        timespec times[2] = {access, write};
        ASSERT_EQ(utimensat(AT_FDCWD, Local(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
#endif

    fs::perms Permissions(const std::string& relative) const {
        return fs::symlink_status(Local(relative)).permissions() & fs::perms::mask;
    }

    std::optional<test::TempDrive> drive_;
    fs::path folder_;
};

}  // namespace
}  // namespace vantry::platform
