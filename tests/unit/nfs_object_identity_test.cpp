// A handle names one object, by its identity: every name of a file (hard
// links made through the server or on the host) gives one handle and one
// fileid, a removed or replaced object's handle is stale whatever lies at
// its old name now, and a CREATE racing a RENAME of its folder answers the
// handle of what it made.
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "support/wine.h"
#include "unit/nfs_fixture.h"

namespace {
using namespace vantry;
using namespace vantry::test;

constexpr uint32_t kOk = 0, kAccess = 13, kStale = 70;
constexpr uint32_t kFileSync = 2;

class NfsObjectIdentityTest : public NfsFixture {
protected:
    // One call on a stream of the caller's own, so threads can call at once:
    // its status, and the rest of its reply in *rest.
    uint32_t CallOn(net::RecordBuffers& own, uint32_t procedure, const Bytes& arguments, XdrReader* rest) {
        std::copy(arguments.begin(), arguments.end(), own.InputBuffer());
        own.SetInput(0, uint32_t(arguments.size()));
        own.ResetOutput();
        EXPECT_EQ(cmd().HandleCall(own, own, rpc::CallInfo{3, procedure, "127.0.0.1"}), rpc::kCallHandled);
        *rest = XdrReader(Bytes(own.OutputData(), own.OutputData() + own.OutputLength()));
        return rest->U32();
    }
    static Bytes CreateArgs(const Bytes& folder, const std::string& name) {
        XdrWriter w = WithHandle(folder);
        w.String(name).U32(0);                          // UNCHECKED
        w.U32(0).U32(0).U32(0).U32(0).U32(0).U32(0);    // sets nothing
        return w.bytes;
    }
    static Bytes RenameArgs(const Bytes& from, const std::string& fromName, const Bytes& to, const std::string& toName) {
        XdrWriter w = WithHandle(from);
        w.String(fromName).Opaque(to.data(), uint32_t(to.size())).String(toName);
        return w.bytes;
    }
    static Bytes LinkArgs(const Bytes& file, const Bytes& folder, const std::string& name) {
        XdrWriter w = WithHandle(file);
        w.Opaque(folder.data(), uint32_t(folder.size())).String(name);
        return w.bytes;
    }
    static Bytes WriteArgs(const Bytes& file, const std::string& data) {
        return WithHandle(file).U64(0).U32(uint32_t(data.size())).U32(kFileSync).String(data).bytes;
    }
    // CREATE's status and the handle it answered.
    uint32_t CreateOn(net::RecordBuffers& own, const Bytes& folder, const std::string& name, Bytes* handle) {
        XdrReader rest{{}};
        const uint32_t status = CallOn(own, kCreate, CreateArgs(folder, name), &rest);
        if (status == kOk && rest.U32() == 1) *handle = rest.Opaque();
        return status;
    }
    std::string OnDisk(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Names made through LINK and on the host: one handle and one fileid through
// LOOKUP, READDIRPLUS and LINK's reply; the link count follows removals, and
// the handle lives as long as one name does.
TEST_F(NfsObjectIdentityTest, EveryNameOfAHardLinkedFileIsOneHandleAndOneFileId) {
    MakeFile("a.txt", "data");
    MakeFolder("d");
    const Bytes d = DoLookup(rootHandle, "d").handle;
    const Lookup a = DoLookup(rootHandle, "a.txt");
    ASSERT_EQ(a.status, kOk);
    ASSERT_EQ(CallStatus(kLink, LinkArgs(a.handle, d, "b.txt")), kOk) << trace;
    ASSERT_EQ(reply.U32(), 1u);
    const Attributes linked = ReadFattr3(reply);
    EXPECT_EQ(linked.fileid, a.child->fileid) << "LINK's reply: the file itself";
    EXPECT_EQ(linked.nlink, 2u);
    fs::create_hard_link(Local("a.txt"), Local("d/c.txt"));  // a name the host makes

    std::map<std::string, Bytes> handles;
    std::map<std::string, uint64_t> fileIds;
    const std::pair<Bytes, std::string> names[] = {{rootHandle, "a.txt"}, {d, "b.txt"}, {d, "c.txt"}};
    for (const auto& [folder, name] : names) {
        const Lookup looked = DoLookup(folder, name);
        ASSERT_EQ(looked.status, kOk) << name;
        handles[name] = looked.handle;
        fileIds[name] = looked.child->fileid;
        EXPECT_EQ(looked.child->nlink, 3u) << name;
    }
    for (const auto& [name, handle] : handles) {
        EXPECT_EQ(handle, a.handle) << name;
        EXPECT_EQ(fileIds[name], a.child->fileid) << name;
    }
    for (bool plus : {false, true})
        for (const Entry& entry : ListAll(d, plus)) {
            if (entry.name != "b.txt" && entry.name != "c.txt") continue;
            EXPECT_EQ(entry.fileid, a.child->fileid) << entry.name << (plus ? " READDIRPLUS" : " READDIR");
            if (plus) {
                EXPECT_EQ(entry.handle, a.handle) << entry.name;
            }
        }

    // One name removed through the server, one on the host: the last one carries the handle.
    ASSERT_EQ(CallStatus(kRemove, LookupArgs(rootHandle, "a.txt")), kOk);
    std::optional<Attributes> left = GetAttr(a.handle);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->nlink, 2u);
    fs::remove(Local("d/b.txt"));
    left = GetAttr(a.handle);
    ASSERT_TRUE(left) << "found at its other name";
    EXPECT_EQ(left->nlink, 1u);
    EXPECT_EQ(left->fileid, a.child->fileid);
    ASSERT_EQ(CallStatus(kWrite, WriteArgs(a.handle, "DATA")), kOk) << trace;
    EXPECT_EQ(OnDisk(Local("d/c.txt")), "DATA");
    fs::remove(Local("d/c.txt"));
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(a.handle).bytes), kStale);
}

// Removed and made again under the same name, through the server or on the
// host, renamed over, or a folder put in its place: the old handle is stale
// and never names what is there now.
TEST_F(NfsObjectIdentityTest, AHandleOfARemovedAndRecreatedNameIsStale) {
    struct Case {
        const char* what;
        void (*replace)(NfsObjectIdentityTest&);
        // The old object is gone before the new one is made: the new one may
        // get its file number, and only the guard of the identity tells them apart.
        bool numberMayComeBack;
    };
    const Case cases[] = {
        {"a new file renamed over it",
         [](NfsObjectIdentityTest& t) {
             t.MakeFile("other.txt", "new");
             fs::rename(t.Local("other.txt"), t.Local("n.txt"));
         },
         false},
        {"removed and made again on the host",
         [](NfsObjectIdentityTest& t) {
             fs::remove(t.Local("n.txt"));
             t.MakeFile("n.txt", "new");
         },
         true},
        {"a folder in its place",
         [](NfsObjectIdentityTest& t) {
             fs::remove(t.Local("n.txt"));
             t.MakeFolder("n.txt");
         },
         true},
        {"removed and made again through the server",
         [](NfsObjectIdentityTest& t) {
             ASSERT_EQ(t.CallStatus(kRemove, LookupArgs(t.rootHandle, "n.txt")), kOk);
             ASSERT_EQ(t.CallStatus(kCreate, CreateArgs(t.rootHandle, "n.txt")), kOk);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Wine's creation time moves with every write, so it is no guard there.
        if (c.numberMayComeBack && RunningUnderWine()) continue;
        MakeFile("n.txt", "old");
        const Bytes old = DoLookup(rootHandle, "n.txt").handle;
        ASSERT_TRUE(GetAttr(old));
        c.replace(*this);
        EXPECT_EQ(CallStatus(kGetAttr, WithHandle(old).bytes), kStale);
        EXPECT_EQ(CallStatus(kWrite, WriteArgs(old, "X")), kStale);
        const Lookup now = DoLookup(rootHandle, "n.txt");
        ASSERT_EQ(now.status, kOk);
        EXPECT_NE(now.handle, old);
        EXPECT_TRUE(GetAttr(now.handle));
        EXPECT_EQ(CallStatus(kGetAttr, WithHandle(old).bytes), kStale) << "also once the new object is known";
        // Through the server, which lets go of what it holds open of the file.
        const bool folder = fs::is_directory(Local("n.txt"));
        ASSERT_EQ(CallStatus(folder ? kRmDir : kRemove, LookupArgs(rootHandle, "n.txt")), kOk) << trace;
    }
}

// One thread renames a folder from name to name while another creates files
// in it through the folder's handle (two connections at once). Every CREATE
// answers OK (the folder's handle follows it) and never ACCES; each handle
// it answered names the file it made, found by name in the folder's final
// place, and a folder made afterwards at an old name takes no write through them.
TEST_F(NfsObjectIdentityTest, CreatesRacingRenamesOfTheirFolderAnswerTheHandleOfWhatTheyMade) {
    cmd().SetTrace(false);
    MakeFolder("m/D0");
    const Bytes m = DoLookup(rootHandle, "m").handle;
    const Bytes folder = DoLookup(m, "D0").handle;
    constexpr int kRenames = 300;
    std::atomic<bool> done{false};
    std::atomic<int> renamed{0};
    std::thread renamer([&] {
        net::RecordBuffers own;
        XdrReader rest{{}};
        for (int i = 0; i < kRenames; ++i) {
            const uint32_t status = CallOn(own, kRename,
                                           RenameArgs(m, "D" + std::to_string(i), m, "D" + std::to_string(i + 1)), &rest);
            EXPECT_EQ(status, kOk) << i;
            renamed = i + 1;
        }
        done = true;
    });
    std::map<std::string, Bytes> made;
    std::map<uint32_t, int> statuses;
    net::RecordBuffers own;
    for (int k = 0; !done || k < 50; ++k) {
        const std::string name = "f" + std::to_string(k);
        Bytes handle;
        const uint32_t status = CreateOn(own, folder, name, &handle);
        ++statuses[status];
        if (status == kOk) made[name] = handle;
    }
    renamer.join();
    std::string seen;
    for (const auto& [status, count] : statuses) seen += " " + std::to_string(status) + ":" + std::to_string(count);
    EXPECT_EQ(statuses.count(kAccess), 0u) << seen;
    EXPECT_EQ(statuses.size(), 1u) << "only OK: the folder is found through its handle at every step;" << seen;
    const std::string last = "D" + std::to_string(kRenames);
    const Bytes now = DoLookup(m, last).handle;
    EXPECT_EQ(now, folder) << "the folder keeps its handle through the renames";
    for (const auto& [name, handle] : made) {
        const Lookup looked = DoLookup(now, name);
        ASSERT_EQ(looked.status, kOk) << name;
        EXPECT_EQ(looked.handle, handle) << name << ": the handle of what CREATE made";
    }
    // Old names taken by other objects: a write through a handle lands in its own file or nowhere.
    for (int i = 0; i < kRenames; i += 37) {
        const std::string old = "m/D" + std::to_string(i);
        for (const auto& [name, handle] : made) MakeFile(old + "/" + name, "other");
    }
    for (const auto& [name, handle] : made) {
        EXPECT_EQ(CallStatus(kWrite, WriteArgs(handle, "mine")), kOk) << name;
        EXPECT_EQ(OnDisk(Local("m/" + last + "/" + name)), "mine") << name;
    }
    for (int i = 0; i < kRenames; i += 37)
        for (const auto& [name, handle] : made)
            EXPECT_EQ(OnDisk(Local("m/D" + std::to_string(i) + "/" + name)), "other") << name;
}

}  // namespace
