#include "platform/drive_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using vantry::platform::FromNativePath;
using vantry::platform::ToNativePath;

namespace {

// Sets VANTRY_DRIVES for one test and puts the old value back.
class DriveSetting : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* old = std::getenv("VANTRY_DRIVES")) saved_ = old;
    }
    void TearDown() override {
        if (saved_)
            setenv("VANTRY_DRIVES", saved_->c_str(), 1);
        else
            unsetenv("VANTRY_DRIVES");
    }
    static void Use(const char* setting) {
        if (setting)
            setenv("VANTRY_DRIVES", setting, 1);
        else
            unsetenv("VANTRY_DRIVES");
    }

private:
    std::optional<std::string> saved_;
};

struct Mapping {
    const char* input;
    std::optional<std::string> expected;
};

}  // namespace

TEST_F(DriveSetting, ToNativePathMapsLettersAndSeparators) {
    Use("C=/,d=/mnt/data/,E=/srv,Q=relative");
    const Mapping cases[] = {
        {"C:\\", "/"},
        {"C:", "/"},
        {"c:\\x\\y", "/x/y"},
        {"C:/x/y/", "/x/y"},
        {"C:\\x//y", "/x/y"},
        {"C:x", "/x"},
        {"\\\\?\\D:\\a", "/mnt/data/a"},
        {"D:\\a\\..\\..\\b", "/mnt/data/b"},  // never above the drive's folder
        {"D:\\.\\a", "/mnt/data/a"},
        {"e:\\", "/srv"},
        {"F:\\x", std::nullopt},  // no mapping
        {"Q:\\x", std::nullopt},  // a relative folder is no mapping
        {"\\\\server\\share", std::nullopt},
        {"\\\\?\\UNC\\server\\x", std::nullopt},
        {"relative\\x", std::nullopt},
        {"", std::nullopt},
    };
    for (const Mapping& c : cases) EXPECT_EQ(ToNativePath(c.input), c.expected) << c.input;
}

TEST_F(DriveSetting, FromNativePathPicksTheLongestMappedFolder) {
    Use("C=/,D=/mnt/data,E=/mnt/data/deep");
    const Mapping cases[] = {
        {"/", "C:\\"},
        {"/etc/hosts", "C:\\etc\\hosts"},
        {"/mnt/data", "D:\\"},
        {"/mnt/data/a/b", "D:\\a\\b"},
        {"/mnt/database", "C:\\mnt\\database"},  // only a byte prefix of /mnt/data
        {"/mnt/data/deep/x", "E:\\x"},
        {"/mnt//data/./a/", "D:\\a"},
        {"relative", std::nullopt},
        {"/a\\b", std::nullopt},  // would read back as two names
    };
    for (const Mapping& c : cases) EXPECT_EQ(FromNativePath(c.input), c.expected) << c.input;
}

TEST_F(DriveSetting, WithoutTheSettingCIsTheRoot) {
    Use(nullptr);
    EXPECT_EQ(ToNativePath("C:\\tmp\\x"), "/tmp/x");
    EXPECT_EQ(ToNativePath("D:\\tmp"), std::nullopt);
    EXPECT_EQ(FromNativePath("/tmp/x"), "C:\\tmp\\x");

    Use("D=/mnt");
    EXPECT_EQ(ToNativePath("C:\\tmp"), std::nullopt);
    EXPECT_EQ(FromNativePath("/etc"), std::nullopt);
}
