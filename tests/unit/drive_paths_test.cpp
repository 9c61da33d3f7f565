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

// What the host hands in: drive paths as given, absolute POSIX paths in the
// drive form that names the same item, nothing else.
TEST_F(DriveSetting, HostPathsComeInDriveOrNativeForm) {
    Use("C=/,D=/mnt/data");
    const Mapping cases[] = {
        {"C:\\x\\", "C:\\x\\"},
        {"d:/y", "d:/y"},
        {"C:data", "C:data"},
        {"\\\\?\\D:\\x", "\\\\?\\D:\\x"},
        {"/home/me/docs/", "C:\\home\\me\\docs"},
        {"/mnt/data/a", "D:\\a"},
        {"/", "C:\\"},
        {"//tmp//x/../y", "C:\\tmp\\y"},
        {"relative/x", std::nullopt},
        {"relative\\x", std::nullopt},
        {"\\\\server\\share", std::nullopt},
        {"\\\\?\\UNC\\server\\x", std::nullopt},
        {"\\tmp", std::nullopt},
        {"/a\\b", std::nullopt},
        {"", std::nullopt},
    };
    for (const Mapping& c : cases) EXPECT_EQ(vantry::platform::HostPathInDriveForm(c.input), c.expected) << c.input;
    // The drive form leads back to the same item.
    EXPECT_EQ(ToNativePath(*vantry::platform::HostPathInDriveForm("/home/me/docs/")), "/home/me/docs");
    EXPECT_EQ(ToNativePath(*vantry::platform::HostPathInDriveForm("/mnt/data/a")), "/mnt/data/a");
    Use("D=/mnt/data");
    EXPECT_EQ(vantry::platform::HostPathInDriveForm("/etc"), std::nullopt) << "below no mapped drive";
}

// The system's bound on one path, PATH_MAX with the terminator, counted in
// bytes of the path as the library holds it; the depth plays no part.
TEST(SystemPathLimit, PosixServesPathsShorterThanPathMax) {
    using vantry::platform::FitsSystemPathLimit;
    const std::string deep = "C:" + [] {
        std::string parts;
        while (parts.size() + 50 < 4000) parts += "\\" + std::string(49, 'n');
        return parts;
    }();
    const struct {
        const char* label;
        std::string path;
        bool fits;
    } cases[] = {
        {"empty", "", false},
        {"short", "C:\\a", true},
        {"519 bytes, ten 49-byte names below a share", "C:\\" + std::string(515, 'x'), true},
        {"a deep tree near PATH_MAX", deep, true},
        {"PATH_MAX - 1 bytes", "C:\\" + std::string(4095 - 3, 'x'), true},
        {"PATH_MAX bytes", "C:\\" + std::string(4096 - 3, 'x'), false},
        {"two-byte characters count as their bytes", "C:\\" + [] {
             std::string text;
             for (int i = 0; i < 2047; ++i) text += "\xC3\xA9";
             return text;
         }(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(FitsSystemPathLimit(c.path), c.fits) << c.label;
}
