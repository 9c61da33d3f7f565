// A file its creator makes read-only (cp -a, tar x and git make such files:
// open with O_CREAT and mode 0444, then write) takes what the creator writes
// through the stream its CREATE opened, while the attributes and ACCESS show
// the read-only file it is; once that stream is closed the read-only
// attribute protects it as it protects any other file.
#include <chrono>
#include <thread>

#include "nfs_fixture.h"

namespace {
using namespace vantry::test;

constexpr uint32_t kUnchecked = 0, kGuarded = 1, kExclusive = 2;
constexpr uint32_t kUnstable = 0;
constexpr uint32_t kAccessDenied = 13;
constexpr uint32_t kAccessModify = 0x04, kAccessExtend = 0x08, kAccessRead = 0x01;
constexpr uint32_t kReadOnlyMode = 0444;

// sattr3: the mode and the size when given, the times to the server's time
// when asked (as Linux's client sets them after an exclusive create).
Bytes Sattr(std::optional<uint32_t> mode, std::optional<uint64_t> size = std::nullopt, bool timesNow = false) {
    XdrWriter w;
    if (mode) w.U32(1).U32(*mode);
    else w.U32(0);
    w.U32(0).U32(0);  // uid, gid
    if (size) w.U32(1).U64(*size);
    else w.U32(0);
    w.U32(timesNow ? 1 : 0).U32(timesNow ? 1 : 0);
    return w.bytes;
}

class NfsReadOnlyCreationTest : public NfsFixture {
protected:
    NfsReadOnlyCreationTest() {
        // Short, so that the end of the creator's stream is reached in the test.
        streamLimits.idle = std::chrono::milliseconds(50);
        streamLimits.creatorIdle = std::chrono::milliseconds(1000);
    }

    // CREATE of `name` in the root: the new handle, empty when refused.
    Bytes Create(const std::string& name, uint32_t how, std::optional<uint32_t> mode) {
        XdrWriter w = WithHandle(rootHandle);
        w.String(name).U32(how);
        if (how == kExclusive) w.U64(0x0123456789abcdefULL);
        else {
            const Bytes sattr = Sattr(mode);
            w.Raw(sattr.data(), sattr.size());
        }
        if (CallStatus(kCreate, w.bytes) != 0 || reply.U32() != 1) return {};
        return reply.Opaque();
    }
    uint32_t SetAttr(const Bytes& file, const Bytes& sattr) {
        XdrWriter w = WithHandle(file);
        w.Raw(sattr.data(), sattr.size());
        return CallStatus(kSetAttr, w.U32(0).bytes);  // no guard
    }
    uint32_t Write(const Bytes& file, uint64_t offset, const std::string& data) {
        return CallStatus(kWrite, WithHandle(file).U64(offset).U32(uint32_t(data.size())).U32(kUnstable)
                                      .String(data).bytes);
    }
    uint32_t Commit(const Bytes& file) { return CallStatus(kCommit, WithHandle(file).U64(0).U32(0).bytes); }
    // The rights ACCESS grants of read, modify and extend.
    uint32_t Rights(const Bytes& file) {
        if (CallStatus(kAccess, WithHandle(file).U32(kAccessRead | kAccessModify | kAccessExtend).bytes) != 0)
            return 0;
        (void)ReadPostOpAttr(reply);
        return reply.U32();
    }
    bool WritableOnDisk(const std::string& name) const {
        return (fs::status(Local(name)).permissions() & fs::perms::owner_write) != fs::perms::none;
    }
    std::string OnDisk(const std::string& name) const {
        std::ifstream in(Local(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // What the client sees and what a new open would be allowed: read-only.
    void ExpectShownReadOnly(const Bytes& file, const std::string& name) {
        EXPECT_FALSE(WritableOnDisk(name)) << "the read-only attribute is on the file itself";
        const std::optional<Attributes> attributes = GetAttr(file);
        ASSERT_TRUE(attributes);
        EXPECT_EQ(attributes->mode & 0222, 0u) << "the mode shows no write permission";
        EXPECT_EQ(Rights(file), kAccessRead) << "ACCESS grants neither modify nor extend";
    }
};

TEST_F(NfsReadOnlyCreationTest, TheCreatorsWritesAndSizeChangesLandAndTheFileStaysReadOnly) {
    // The two ways a client creates a read-only file: the mode in CREATE, or
    // an exclusive CREATE and then SETATTR of the mode.
    struct Case {
        const char* name;
        uint32_t how;
    };
    for (const Case c : {Case{"guarded.pack", kGuarded}, Case{"unchecked.pack", kUnchecked},
                         Case{"exclusive.pack", kExclusive}}) {
        SCOPED_TRACE(c.name);
        const Bytes file = Create(c.name, c.how, kReadOnlyMode);
        ASSERT_EQ(file.size(), 64u) << trace;
        if (c.how == kExclusive) {
            ASSERT_EQ(SetAttr(file, Sattr(kReadOnlyMode, std::nullopt, true)), 0u) << trace;
        }
        ExpectShownReadOnly(file, c.name);

        std::string data;
        for (int i = 0; data.size() < 200005; ++i) data += "line " + std::to_string(i) + "\n";
        data.resize(200005);
        // Written in pieces, a COMMIT between them, as an fsync in the middle of a copy.
        for (size_t at = 0; at < data.size(); at += 50000) {
            ASSERT_EQ(Write(file, at, data.substr(at, 50000)), 0u) << trace;
            if (at == 100000) {
                ASSERT_EQ(Commit(file), 0u) << trace;
            }
        }
        ASSERT_EQ(Commit(file), 0u) << trace;
        // The creator's truncation, as after an over-long write.
        ASSERT_EQ(SetAttr(file, Sattr(std::nullopt, 200000)), 0u) << trace;
        ASSERT_EQ(Commit(file), 0u) << trace;
        EXPECT_EQ(OnDisk(c.name), data.substr(0, 200000));
        ExpectShownReadOnly(file, c.name);
        const std::optional<Attributes> attributes = GetAttr(file);
        ASSERT_TRUE(attributes);
        EXPECT_EQ(attributes->size, 200000u);
    }
}

TEST_F(NfsReadOnlyCreationTest, OnceTheCreatorsStreamIsClosedTheReadOnlyAttributeProtectsTheFile) {
    const Bytes file = Create("done.txt", kGuarded, kReadOnlyMode);
    ASSERT_EQ(file.size(), 64u) << trace;
    ASSERT_EQ(Write(file, 0, "kept"), 0u) << trace;
    ASSERT_EQ(Commit(file), 0u) << trace;
    for (int i = 0; i < 1000 && cmd().OpenStreamCount() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(cmd().OpenStreamCount(), 0u) << "the held stream is closed once idle";
    EXPECT_EQ(Write(file, 0, "lost"), kAccessDenied) << trace;
    EXPECT_EQ(SetAttr(file, Sattr(std::nullopt, 0)), kAccessDenied) << trace;
    EXPECT_EQ(OnDisk("done.txt"), "kept");
    ExpectShownReadOnly(file, "done.txt");
}

TEST_F(NfsReadOnlyCreationTest, FilesMadeReadOnlyOtherwiseStayProtected) {
    // Read-only on the host before the client came.
    MakeFile("host.txt", "host");
    fs::permissions(Local("host.txt"), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const Bytes host = HandleBelow("host.txt");
    EXPECT_EQ(Write(host, 0, "changed"), kAccessDenied) << trace;
    EXPECT_EQ(SetAttr(host, Sattr(std::nullopt, 0)), kAccessDenied) << trace;
    EXPECT_EQ(OnDisk("host.txt"), "host");

    // Made writable, written and committed (its stream closed), then made
    // read-only by a SETATTR.
    const Bytes later = Create("later.txt", kGuarded, 0644);
    ASSERT_EQ(later.size(), 64u) << trace;
    ASSERT_EQ(Write(later, 0, "first"), 0u) << trace;
    ASSERT_EQ(Commit(later), 0u) << trace;
    ASSERT_EQ(SetAttr(later, Sattr(kReadOnlyMode)), 0u) << trace;
    EXPECT_EQ(Write(later, 0, "second"), kAccessDenied) << trace;
    EXPECT_EQ(OnDisk("later.txt"), "first");
    ExpectShownReadOnly(later, "later.txt");
}

}  // namespace
