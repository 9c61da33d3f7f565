/*
 * Checks how symbolic links are created and read through the file services. Each test touches a
 * link from two sides: Open(name) goes through the code under test, while std::filesystem works
 * directly on Local(name). One side writes the link and the other reads it, so an alteration of
 * the text cannot cancel itself out. Failures are told apart by LastCrtError(), which is read
 * right after the failing call.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/file_services.h"
#include "unit/file_services_fixture.h"

namespace vantry::platform {
namespace {

// The literal is split because a hex escape takes in every hex digit that follows: unsplit, the e
// of "es" would become part of \xA9.
const std::string kNonAscii = "donn\xC3\xA9" "es/\xE6\x97\xA5\xE6\x9C\xAC";  // données/日本

class SymbolicLinksTest : public FileServicesTest {};

TEST_F(SymbolicLinksTest, TargetTextIsStoredAsDataAndNeverResolved) {
    fs::create_directory(Local("sub"));
    // The client's text, byte for byte: a backslash is a character of a name here.
    const std::string cases[] = {
        "a/b", "../data/f.txt", "missing-target", "../../../../etc/passwd", "/etc/passwd", kNonAscii, "a\\b",
    };
    int index = 0;
    for (const std::string& text : cases) {
        std::string name = "sub/link" + std::to_string(index++);
        ASSERT_TRUE(Open(name).CreateSymbolicLink(text)) << text << ": " << LastCrtError();
        EXPECT_EQ(fs::read_symlink(Local(name)).string(), text);
        // This holds for dangling targets such as "missing-target" too, so the attributes must be
        // those of the link itself.
        EXPECT_TRUE(Info(name).attributes & kAttributeReparsePoint) << name;
    }
    // Relative to the link's folder, "missing-target" would be this path; creating the link must
    // not create its target.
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
    // The length of 3 keeps the NUL inside the string; built from the literal alone it would end
    // after "a" and be a valid target.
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
    // symlink_status does not follow links, so a dangling "new" left by a refused call would be
    // found; exists() on the path alone would miss it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Local("new"))));
}

// What a link stores is read back byte for byte, relative or absolute,
// inside the share or not: the client resolves it on its side.
TEST_F(SymbolicLinksTest, TargetsAreReadBackAsStored) {
    fs::create_directories(Local("sub"));
    const fs::path share = folder_ / "share";
    const std::string cases[] = {
        "../data/f.txt",
        "f.txt",
        kNonAscii,
        (share / "data" / "f.txt").string(),
        (share / "sub" / ".." / "data").string(),
        "/etc/passwd",
        "a\\b",    // a backslash is a character of the name on POSIX
        "C:\\x",   // and a drive designator only a text
        "a//b/./c/",
    };
    int index = 0;
    for (const std::string& stored : cases) {
        std::string name = "sub/link" + std::to_string(index++);
        fs::create_symlink(stored, Local(name));
        // A fresh target for each round, so a text left from the round before cannot satisfy the
        // checks.
        LinkTarget target;
        ASSERT_TRUE(Open(name).ReadLinkTarget(&target)) << stored << ": " << LastCrtError();
        EXPECT_EQ(target.form, LinkTargetForm::kText) << stored;
        EXPECT_EQ(target.text, stored);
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
    // The target has 3000 + 1 + 1000 = 4001 bytes, just under the 4096 that Linux allows for a
    // path.
    fs::create_symlink(longTarget, Local("long"));
    ASSERT_TRUE(Open("long").ReadLinkTarget(&target));
    EXPECT_EQ(target.text, longTarget);
}

TEST_F(SymbolicLinksTest, CreatedTargetIsStoredAndReadBackByteForByte) {
    for (const std::string text : {"../a/\xE6\x97\xA5", "/etc/hostname", "x\\y"}) {
        // Creation refuses a name in use, so the link of the previous round has to go first.
        // remove() deletes the link and not its target, and only returns false in the first round,
        // when there is nothing to delete.
        fs::remove(Local("link"));
        ASSERT_TRUE(Open("link").CreateSymbolicLink(text)) << text;
        EXPECT_EQ(fs::read_symlink(Local("link")).string(), text);
        LinkTarget target;
        ASSERT_TRUE(Open("link").ReadLinkTarget(&target));
        EXPECT_EQ(target.form, LinkTargetForm::kText);
        EXPECT_EQ(target.text, text);
    }
}

}  // namespace
}  // namespace vantry::platform
