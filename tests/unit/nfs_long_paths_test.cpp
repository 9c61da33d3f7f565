// Paths as long as the system serves them, in the root share and inside a
// shared item alike; beyond that NFS3ERR_NAMETOOLONG, never NFS3ERR_NOENT
// for a folder that is there.
#include <climits>

#include "unit/nfs_fixture.h"

namespace {
using namespace vantry;
using namespace vantry::test;

constexpr uint32_t kOk = 0, kNameTooLong = 63;

class NfsLongPathsTest : public NfsFixture {
protected:
    // MKDIR or CREATE (UNCHECKED, nothing set): the status and the new handle.
    std::pair<uint32_t, Bytes> Make(uint32_t procedure, const Bytes& folder, const std::string& name) {
        XdrWriter w = WithHandle(folder);
        w.String(name);
        if (procedure == kCreate) w.U32(0);  // UNCHECKED
        for (int field = 0; field < 6; ++field) w.U32(0);  // sattr3: nothing set
        const uint32_t status = CallStatus(procedure, w.bytes);
        Bytes handle;
        if (status == kOk && reply.U32() == 1) handle = reply.Opaque();
        return {status, handle};
    }
    // The two places a deep tree can lie: the root share, and a shared folder.
    Bytes PlaceFor(const std::string& where) {
        if (where == "root") return rootHandle;
        fs::create_directories(folder_ / "item");
        EXPECT_EQ(ShareItem("item", "item"), 0);
        MakeFolder("item");  // the placeholder
        return DoLookup(rootHandle, "item").handle;
    }
    static std::string Name(size_t length, int index) {
        std::string name = std::to_string(index) + "-";
        return name + std::string(length - name.size(), 'n');
    }
};

TEST_F(NfsLongPathsTest, TenFoldersOf49ByteNamesAreServedInTheRootAndInASharedItem) {
    for (const std::string where : {"root", "item"}) {
        SCOPED_TRACE(where);
        const Bytes place = PlaceFor(where);
        ASSERT_EQ(place.size(), 64u);
        std::vector<Bytes> made{place};
        std::string relative;
        for (int depth = 0; depth < 10; ++depth) {
            auto [status, handle] = Make(kMkDir, made.back(), Name(49, depth));
            ASSERT_EQ(status, kOk) << "depth " << depth << trace;
            made.push_back(handle);
            relative += "/" + Name(49, depth);
        }
        const fs::path onDisk = (where == "root" ? Local() : folder_ / "item") / relative.substr(1);
        ASSERT_TRUE(fs::is_directory(onDisk));
        std::string served = (where == "root" ? std::string(kTop) : "\\\\?\\T:\\item") + relative + "/deep.txt";
        std::replace(served.begin(), served.end(), '/', '\\');
        EXPECT_GT(served.size(), 512u) << "past the old 512-unit bound";

        auto [created, file] = Make(kCreate, made.back(), "deep.txt");
        ASSERT_EQ(created, kOk) << trace;
        EXPECT_EQ(CallStatus(kWrite, WithHandle(file).U64(0).U32(4).U32(2).String("deep").bytes), kOk) << trace;
        EXPECT_EQ(CallStatus(kRead, WithHandle(file).U64(0).U32(16).bytes), kOk) << trace;
        EXPECT_NE(trace.find(served), std::string::npos) << "the path READ acted on: " << trace;
        std::ifstream written(onDisk / "deep.txt", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "deep");

        // LOOKUP from the top gives the handles MKDIR gave; the listing shows the file.
        Bytes walked = place;
        for (int depth = 0; depth < 10; ++depth) {
            Lookup looked = DoLookup(walked, Name(49, depth));
            ASSERT_EQ(looked.status, kOk) << "depth " << depth;
            EXPECT_EQ(looked.handle, made[size_t(depth) + 1]) << "depth " << depth;
            walked = looked.handle;
        }
        EXPECT_EQ(DoLookup(walked, "deep.txt").handle, file);
        bool listed = false;
        for (const Entry& entry : ListAll(walked, true)) listed = listed || entry.name == "deep.txt";
        EXPECT_TRUE(listed);
        if (where == "item") {
            EXPECT_EQ(Mount("/export/item" + relative), made.back()) << "MNT of the deepest folder";
        }
    }
}

#ifndef _WIN32
// PATH_MAX bounds one path; the NFS service holds its paths in the drive
// form ("T:\share\..."), so the bound falls at PATH_MAX bytes of that form.
TEST_F(NfsLongPathsTest, BeyondPathMaxEveryNamingCallIsNameTooLongAndTheFolderStaysServed) {
    for (const std::string where : {"root", "item"}) {
        SCOPED_TRACE(where);
        Bytes folder = PlaceFor(where);
        std::string path = where == "root" ? std::string(kTop) : "\\\\?\\T:\\item";
        int depth = 0;
        // 200-byte names down to the last folder whose child would not fit.
        for (;; ++depth) {
            const std::string name = Name(200, depth);
            if (path.size() + 1 + name.size() >= size_t(PATH_MAX)) break;
            auto [status, handle] = Make(kMkDir, folder, name);
            ASSERT_EQ(status, kOk) << "depth " << depth << ", " << path.size() << " bytes" << trace;
            folder = handle;
            path += "\\" + name;
        }
        ASSERT_GT(depth, 15);
        const std::string tooLong = Name(size_t(PATH_MAX) - path.size() - 1, depth);  // one byte over
        const std::string longest = tooLong.substr(1);                              // just fits
        ASSERT_LE(longest.size(), 255u);

        EXPECT_EQ(Make(kMkDir, folder, tooLong).first, kNameTooLong);
        EXPECT_EQ(Make(kCreate, folder, tooLong).first, kNameTooLong);
        EXPECT_EQ(DoLookup(folder, tooLong).status, kNameTooLong) << "never NOENT: the folder is there";
        XdrWriter link = WithHandle(folder);
        link.String(tooLong);
        for (int field = 0; field < 6; ++field) link.U32(0);
        EXPECT_EQ(CallStatus(kSymlink, link.String("t").bytes), kNameTooLong);
        EXPECT_EQ(CallStatus(kRemove, LookupArgs(folder, tooLong)), kNameTooLong);

        // The folder itself, and a name that just fits, are served.
        std::optional<Attributes> attributes = GetAttr(folder);
        ASSERT_TRUE(attributes);
        EXPECT_EQ(attributes->type, 2u);
        auto [made, file] = Make(kCreate, folder, longest);
        EXPECT_EQ(made, kOk) << trace;
        EXPECT_EQ(DoLookup(folder, longest).handle, file);
        EXPECT_EQ(DoReadDir(folder, 0).status, kOk);
    }
}
#endif

}  // namespace
