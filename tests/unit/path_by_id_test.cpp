// Finding an object by its identity alone, as after a restart of the host
// when it was renamed or moved meanwhile: Windows finds it through its index
// of file ids and gives the path in the top's form; only the object with the
// asked-for volume and id, only at or below the top. POSIX keeps no such
// index open to the server and finds nothing.
#include "platform/path_by_id.h"

#include "unit/file_services_fixture.h"

namespace vantry::platform {
namespace {

using PathByIdTest = FileServicesTest;

ItemIdentity IdentityAt(const std::string& top, const std::string& path) {
    ItemRef item;
    ItemIdentity identity;
    EXPECT_EQ(OpenBeneath(top, path, &item), WalkResult::kOk) << path;
    EXPECT_TRUE(item.GetIdentity(&identity)) << path << " " << LastCrtError();
    return identity;
}

std::shared_ptr<const ShareTop> OpenedTop(const std::string& path) {
    std::shared_ptr<const ShareTop> top = ShareTop::Open(path);
    EXPECT_NE(top, nullptr) << path;
    return top;
}

std::optional<std::string> Found(const ShareTop& top, const ItemIdentity& identity) {
    std::string path;
    if (!FindPathById(top, identity.volume, identity.fileLow, &path)) return std::nullopt;
    return path;
}

TEST_F(PathByIdTest, AnObjectRenamedOrMovedIsFoundAtItsNewPathInTheTopsForm) {
    MakeFile("f.txt", "file");
    MakeFile("d/inner.txt", "in a folder");
    MakeFile("kept.txt", "where it was");
    fs::create_directories(Local("sub"));
    struct Case {
        const char* what;
        const char* before;
        const char* after;  // where it is moved, or where it stays
    };
    const Case cases[] = {
        {"a file renamed", "f.txt", "g.txt"},
        {"a folder moved into another", "d", "sub/e"},
        {"a file moved with its folder", "d/inner.txt", "sub/e/inner.txt"},
        {"a file that stayed", "kept.txt", "kept.txt"},
        {"the top itself", "", ""},
    };
    std::vector<ItemIdentity> identities;
    for (const Case& c : cases) identities.push_back(IdentityAt(kTop, *c.before ? Windows(c.before) : kTop));
    // As if while the server was down: moved behind the layer's back.
    fs::rename(Local("f.txt"), Local("g.txt"));
    fs::rename(Local("d"), Local("sub/e"));

    const std::string longTop = std::string("\\\\?\\") + kTop;
    for (const std::string& topText : {std::string(kTop), longTop}) {
        std::shared_ptr<const ShareTop> top = OpenedTop(topText);
        ASSERT_NE(top, nullptr);
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& c = cases[i];
            std::optional<std::string> found = Found(*top, identities[i]);
            if (!SystemFindsItemsById()) {
                EXPECT_EQ(found, std::nullopt) << c.what << ": no index of ids to search";
                EXPECT_EQ(LastCrtError(), kCrtNoEntry);
                continue;
            }
            std::string expected = topText;
            if (*c.after) expected += "\\" + Windows(c.after).substr(std::size(kTop));
            ASSERT_EQ(found, expected) << c.what << " from " << topText;
            // What the caller does next: walk there from the top and check.
            EXPECT_EQ(IdentityAt(topText, *found), identities[i]) << c.what;
        }
    }
}

TEST_F(PathByIdTest, NothingIsFoundForARemovedObjectAnotherVolumeOrAnObjectOutsideTheTop) {
    MakeFile("gone.txt", "removed");
    MakeFile("here.txt", "stays");
    const ItemIdentity gone = IdentityAt(kTop, Windows("gone.txt"));
    const ItemIdentity here = IdentityAt(kTop, Windows("here.txt"));
    fs::remove(Local("gone.txt"));
    // Beside the top on the same drive: reachable by id on the volume, but no
    // path of the share leads there.
    std::ofstream(folder_ / "outside.txt") << "beside the share";
    const ItemIdentity outside = IdentityAt("T:\\", "T:\\outside.txt");

    std::shared_ptr<const ShareTop> top = OpenedTop(kTop);
    ASSERT_NE(top, nullptr);
    ItemIdentity otherVolume = here;
    otherVolume.volume ^= 0x5A5A5A5A;
    const struct {
        const char* what;
        ItemIdentity identity;
    } cases[] = {
        {"a removed file", gone},
        {"a file's id on another volume", otherVolume},
        {"a file beside the top", outside},
    };
    for (const auto& c : cases) {
        std::string path = "untouched";
        EXPECT_FALSE(FindPathById(*top, c.identity.volume, c.identity.fileLow, &path)) << c.what << ": " << path;
        EXPECT_EQ(LastCrtError(), kCrtNoEntry) << c.what;
        EXPECT_EQ(path, "untouched") << c.what;
    }
    if (SystemFindsItemsById()) {
        EXPECT_EQ(Found(*top, here), Windows("here.txt")) << "the one that is there";
    }
}

}  // namespace
}  // namespace vantry::platform
