#include <gtest/gtest.h>

#include <string>

#include "platform/file_services.h"
#include "unit/file_services_fixture.h"

namespace vantry::platform {
namespace {

const std::string kNonAscii = "donn\xC3\xA9" "es/\xE6\x97\xA5\xE6\x9C\xAC";  // données/日本

class SymbolicLinksTest : public FileServicesTest {};

TEST_F(SymbolicLinksTest, TargetTextIsStoredAsDataAndNeverResolved) {
    fs::create_directory(Local("sub"));
    struct Case {
        std::string given;   // Windows form, as the procedures hand it over
        std::string stored;  // what the system link holds
    };
    const Case cases[] = {
        {"a\\b", "a/b"},
        {"..\\data\\f.txt", "../data/f.txt"},
        {"missing-target", "missing-target"},
        {"..\\..\\..\\..\\etc\\passwd", "../../../../etc/passwd"},
        {"\\etc\\passwd", "/etc/passwd"},
        {"donn\xC3\xA9" "es\\\xE6\x97\xA5\xE6\x9C\xAC", kNonAscii},
    };
    int index = 0;
    for (const Case& c : cases) {
        std::string name = "sub/link" + std::to_string(index++);
        ASSERT_TRUE(Open(name).CreateSymbolicLink(c.given)) << c.given << ": " << LastCrtError();
        EXPECT_EQ(fs::read_symlink(Local(name)).string(), c.stored);
        EXPECT_TRUE(Info(name).attributes & kAttributeReparsePoint) << name;
    }
    EXPECT_FALSE(fs::exists(Local("sub/missing-target")));
}

TEST_F(SymbolicLinksTest, CreationRefusesExistingNamesAndEmptyOrBrokenTexts) {
    MakeFile("file", "kept");
    fs::create_symlink("elsewhere", Local("link"));
    struct Case {
        const char* name;
        std::string target;
        int error;
    };
    const Case cases[] = {
        {"file", "x", kCrtExists},
        {"link", "x", kCrtExists},
        {"new", "", kCrtInvalid},
        {"new", std::string("a\0b", 3), kCrtInvalid},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Open(c.name).CreateSymbolicLink(c.target)) << c.name;
        EXPECT_EQ(LastCrtError(), c.error) << c.name;
    }
    EXPECT_FALSE(fs::is_symlink(Local("file")));
    EXPECT_EQ(fs::read_symlink(Local("link")).string(), "elsewhere");
    EXPECT_FALSE(fs::exists(fs::symlink_status(Local("new"))));
}

TEST_F(SymbolicLinksTest, TargetsAreGivenRelativeToTheLinksFolder) {
    fs::create_directories(Local("sub"));
    fs::create_directories(folder_ / "SHARE" / "data");
    const fs::path share = folder_ / "share";
    struct Case {
        std::string stored;
        LinkTargetForm form;
        std::string text;
    };
    const Case cases[] = {
        {"../data/f.txt", LinkTargetForm::kRelative, "../data/f.txt"},
        {"f.txt", LinkTargetForm::kRelative, "f.txt"},
        {kNonAscii, LinkTargetForm::kRelative, kNonAscii},
        {(share / "data" / "f.txt").string(), LinkTargetForm::kRelative, "../data/f.txt"},
        {(share / "sub" / "x").string(), LinkTargetForm::kRelative, "./x"},
        {(share / "sub").string(), LinkTargetForm::kRelative, "."},
        {(share / "sub" / ".." / "data").string(), LinkTargetForm::kRelative, "../data"},
        // Letter case counts on POSIX: "SHARE" is another folder than "share".
        {(folder_ / "SHARE" / "data").string(), LinkTargetForm::kRelative, "../../SHARE/data"},
        {(share / kNonAscii).string(), LinkTargetForm::kRelative, "../" + kNonAscii},
        // On drive C: (mapped to "/"), so no path leads there from drive T:.
        {"/etc/passwd", LinkTargetForm::kNotExpressible, ""},
    };
    int index = 0;
    for (const Case& c : cases) {
        std::string name = "sub/link" + std::to_string(index++);
        fs::create_symlink(c.stored, Local(name));
        LinkTarget target;
        ASSERT_TRUE(Open(name).ReadLinkTarget(&target)) << c.stored << ": " << LastCrtError();
        EXPECT_EQ(target.form, c.form) << c.stored;
        EXPECT_EQ(target.text, c.text) << c.stored;
        EXPECT_EQ(target.stored, c.stored);
    }
}

TEST_F(SymbolicLinksTest, ReadingATargetNeedsALinkAndNeverFollowsIt) {
    MakeFile("file");
    fs::create_directory(Local("folder"));
    fs::create_symlink("folder", Local("link_to_folder"));
    for (const char* name : {"file", "folder"}) {
        LinkTarget target;
        EXPECT_FALSE(Open(name).ReadLinkTarget(&target)) << name;
        EXPECT_EQ(LastCrtError(), kCrtInvalid) << name;
    }
    LinkTarget target;
    EXPECT_FALSE(Open("missing").ReadLinkTarget(&target));
    EXPECT_EQ(LastCrtError(), kCrtNoEntry);
    ASSERT_TRUE(Open("link_to_folder").ReadLinkTarget(&target));
    EXPECT_EQ(target.text, "folder");

    // A target longer than a first guess of its length.
    const std::string longTarget = std::string(3000, 'x') + "/" + std::string(1000, 'y');
    fs::create_symlink(longTarget, Local("long"));
    ASSERT_TRUE(Open("long").ReadLinkTarget(&target));
    EXPECT_EQ(target.text, longTarget);
}

TEST_F(SymbolicLinksTest, CreatedTargetReadsBackInClientForm) {
    ASSERT_TRUE(Open("link").CreateSymbolicLink("..\\a\\" + std::string("\xE6\x97\xA5")));
    LinkTarget target;
    ASSERT_TRUE(Open("link").ReadLinkTarget(&target));
    EXPECT_EQ(target.form, LinkTargetForm::kRelative);
    EXPECT_EQ(target.text, "../a/\xE6\x97\xA5");
}

}  // namespace
}  // namespace vantry::platform
