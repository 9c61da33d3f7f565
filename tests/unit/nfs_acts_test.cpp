// The procedures as acts from argument records to result records, with no
// XDR on either side: what a client would send is built as a record, and
// what the reply would carry is read from the result.
#include <cstring>
#include <functional>
#include <vector>

#include "unit/nfs_fixture.h"

namespace {
using namespace vantry;
using namespace vantry::test;

using NfsActsTest = NfsFixture;

// Resize has to come before the copy: it sets the length that a handle record carries, and the
// copy then fills that many bytes.
nfs::NfsFh3 Fh3(const Bytes& handle) {
    nfs::NfsFh3 fh;
    fh.Resize(uint32_t(handle.size()));
    std::memcpy(fh.Data(), handle.data(), handle.size());
    return fh;
}

template <typename Text>
void SetText(Text* text, const std::string& value) {
    text->Resize(uint32_t(value.size()));
    std::memcpy(text->Data(), value.data(), value.size());
}

nfs::DirOpArgs Where(const Bytes& folder, const std::string& name) {
    nfs::DirOpArgs where;
    where.directory = Fh3(folder);
    SetText(&where.name, name);
    return where;
}

// A reply's room in memory: it records where the act asked for its data.
class MemoryRoom final : public rpc::ReplyRoom {
public:
    // The vector gets its full size here and does not grow afterwards, so a pointer given out by
    // Reserve stays valid as long as the room lives.
    explicit MemoryRoom(uint32_t size) : bytes(size) {}
    uint32_t Size() const override { return uint32_t(bytes.size()); }
    // The offset is noted before the bounds check, so a refused request leaves its trace too. The
    // sum is taken in 64 bits: in 32 bits, offset 0xFFFFFFFF plus count 2 would wrap to 1 and pass
    // as fitting.
    uint8_t* Reserve(uint32_t offset, uint32_t count) override {
        reservedAt = offset;
        if (uint64_t(offset) + count > bytes.size()) return nullptr;
        return bytes.data() + offset;
    }
    std::vector<uint8_t> bytes;
    // Starts at a value no real request would use, which keeps "never asked" apart from "asked at
    // offset 0".
    uint32_t reservedAt = UINT32_MAX;
};

// Each name change, lookup and attribute change runs from its record alone
// and answers what its reply would carry.
TEST_F(NfsActsTest, NamespaceActsRunFromTheirRecords) {
    MakeFile("old.txt", "12345678");
    MakeFolder("full");
    MakeFile("full/inside.txt");
    struct Case {
        const char* what;
        std::function<uint32_t()> act;
        uint32_t status;
        std::function<void()> check;
    };
    // Creates a name in the share's top and returns the status for the table to compare. The
    // object's handle and attributes are demanded only on success, but the folder's attributes
    // before and after must be there on failure too.
    auto create = [&](const std::string& name, uint32_t mode, uint64_t size) {
        nfs::CreateArgs args;
        args.where = Where(rootHandle, name);
        args.mode = mode;
        args.attributes.setSize = true;
        args.attributes.size = size;
        const nfs::NewObjectResult result = cmd().Create(args);
        if (result.status == nfs::kNfsOk) {
            EXPECT_TRUE(result.object.has_value());
            EXPECT_TRUE(result.objectAttributes.has_value());
            if (result.objectAttributes) {
                EXPECT_EQ(result.objectAttributes->size, size);
            }
        }
        EXPECT_TRUE(result.folderBefore.has_value());
        EXPECT_TRUE(result.folderAfter.has_value());
        return result.status;
    };
    auto setSize = [&](const std::string& name, uint64_t size) {
        nfs::SetAttrArgs args;
        args.object = Fh3(HandleBelow(name));
        args.change.setSize = true;
        args.change.size = size;
        const nfs::WccResult result = cmd().SetAttr(args);
        EXPECT_TRUE(result.before.has_value());
        if (result.status == nfs::kNfsOk && result.after) {
            EXPECT_EQ(result.after->size, size);
        }
        return result.status;
    };
    // The folder's attributes are expected even when the name is missing or malformed, since a
    // LOOKUP reply carries them in both outcomes.
    auto lookup = [&](const std::string& name) {
        const nfs::LookupResult result = cmd().Lookup(Where(rootHandle, name));
        EXPECT_TRUE(result.folderAttributes.has_value()) << name;
        if (result.status == nfs::kNfsOk) {
            // HandleBelow asks the table directly for the path's handle, so equality over the 64
            // bytes shows that LOOKUP gave out the same handle and not a second one for the same
            // file.
            EXPECT_EQ(Bytes(result.object.bytes, result.object.bytes + 64), HandleBelow(name));
        }
        return result.status;
    };
    auto rmdir = [&](const std::string& name) { return cmd().RmDir(Where(rootHandle, name)).status; };
    // The cases run in this order and build on each other. The lookup of new.txt needs the first
    // case to have created it, and the guarded create must see old.txt at 8 bytes, before the
    // later case cuts it to 3.
    const Case cases[] = {
        {"create a new file with a size", [&] { return create("new.txt", nfs::kCreateUnchecked, 5); }, nfs::kNfsOk,
         [&] { EXPECT_EQ(fs::file_size(Local("new.txt")), 5u); }},
        {"guarded create of a taken name", [&] { return create("old.txt", nfs::kCreateGuarded, 0); }, nfs::kNfsErrExist,
         [&] { EXPECT_EQ(fs::file_size(Local("old.txt")), 8u); }},
        {"lookup of the new file", [&] { return lookup("new.txt"); }, nfs::kNfsOk, [] {}},
        {"lookup of a missing name", [&] { return lookup("missing"); }, nfs::kNfsErrNoEnt, [] {}},
        {"lookup of a name with a separator", [&] { return lookup("a/b"); }, nfs::kNfsErrInval, [] {}},
        {"setattr shrinks a file", [&] { return setSize("old.txt", 3); }, nfs::kNfsOk,
         [&] { EXPECT_EQ(fs::file_size(Local("old.txt")), 3u); }},
        {"rmdir of a folder with content", [&] { return rmdir("full"); }, nfs::kNfsErrNotEmpty,
         [&] { EXPECT_TRUE(fs::exists(Local("full/inside.txt"))); }},
    };
    for (const Case& c : cases) {
        // The fixture turns tracing on, and these calls bypass its Call helper, so the trace lines
        // are captured here and dropped.
        testing::internal::CaptureStdout();
        const uint32_t status = c.act();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, c.status) << c.what;
        c.check();
    }
}

// READ's data goes straight into the reply's room, after exactly the fields
// its encoder writes before it; a room that cannot hold it takes nothing.
TEST_F(NfsActsTest, ReadFillsTheRoomAfterTheFieldsBeforeItsData) {
    MakeFile("data.bin", "abcdefghij");
    nfs::ReadArgs args;
    args.file = Fh3(HandleBelow("data.bin"));
    // Of the ten bytes, offset 2 leaves eight, "cdefghij". The 100 asked for are cut to those 8,
    // and the read reports the end of the file.
    args.offset = 2;
    args.count = 100;
    MemoryRoom room(4096);
    testing::internal::CaptureStdout();
    const nfs::ReadResult result = cmd().Read(args, room);
    // The encoded attributes alone take 84 bytes, so data placed after them cannot begin within a
    // room of 50.
    MemoryRoom cramped(50);
    const nfs::ReadResult refused = cmd().Read(args, cramped);
    testing::internal::GetCapturedStdout();

    ASSERT_EQ(result.status, nfs::kNfsOk);
    ASSERT_TRUE(result.attributes.has_value());
    // The offset depends on the attributes because they are optional in the reply: when absent,
    // only their flag word is written and the data moves forward.
    EXPECT_EQ(room.reservedAt, nfs::ReadFieldsBytes(result.attributes));
    EXPECT_EQ(result.data, room.bytes.data() + room.reservedAt);
    EXPECT_EQ(result.count, 8u);
    EXPECT_TRUE(result.eof);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.data), result.count), "cdefghij");

    EXPECT_EQ(refused.data, nullptr);
    EXPECT_EQ(refused.count, 0u);
}

}  // namespace
