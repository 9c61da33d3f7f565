// Handles outlive the process when names are recorded: after a restart (the
// wiring made anew, the root local folder made again, the items shared
// again) every handle a client kept names its object again, however it got
// it (MNT, LOOKUP, a listing, a rename before the restart), while a handle
// of an object gone or replaced meanwhile is stale.
#include <fstream>

#include "platform/path_by_id.h"
#include "store/identity_store.h"
#include "store/placement_store.h"
#include "support/temp_folder.h"
#include "support/wine.h"
#include "unit/nfs_fixture.h"

namespace {
using namespace vantry;
using namespace vantry::test;

constexpr uint32_t kOk = 0, kStale = 70;

class NfsHandlesAcrossRestartsTest : public NfsFixture {
protected:
    void SetUp() override {
        OpenStore();
        NfsFixture::SetUp();
        ShareDocs();
    }
    void TearDown() override {
        NfsFixture::TearDown();
        placements_.reset();
        store_.reset();
    }
    void OpenStore() {
        store::StoreSettings settings;
        settings.folder = storeFolder_.Text();
        store_ = store::IdentityStore::Open(settings);
        ASSERT_TRUE(store_);
        placements_ = std::make_unique<store::PlacementStore>(*store_);
        records = placements_.get();
        secret = store_->Secret();
    }
    // The shared folder "docs" lies on the drive outside the root local folder.
    void ShareDocs() {
        fs::create_directories(Local("docs"));  // the placeholder a host keeps
        fs::create_directories(folder_ / "items" / "docs");
        ASSERT_EQ(ShareItem("docs", "items\\docs"), 0);
    }
    fs::path Docs(const std::string& relative) const { return folder_ / "items" / "docs" / relative; }
    void MakeDocsFile(const std::string& relative, const std::string& content) const {
        fs::create_directories(Docs(relative).parent_path());
        std::ofstream(Docs(relative), std::ios::binary) << content;
    }
    // The host ends (its store closed cleanly, or not) and starts again.
    void Restart(bool storeClosed) {
        wiring_.reset();
        if (storeClosed) {
            placements_.reset();
            store_.reset();
            OpenStore();
        }
        const Bytes oldRoot = rootHandle;
        Wire();
        ShareDocs();
        EXPECT_EQ(rootHandle, oldRoot) << "the root's handle is its export's";
    }
    Bytes LookupPath(const std::vector<std::string>& names) {
        Bytes handle = rootHandle;
        for (const std::string& name : names) {
            const Lookup found = DoLookup(handle, name);
            EXPECT_EQ(found.status, kOk) << name << trace;
            handle = found.handle;
        }
        return handle;
    }

    TempFolder storeFolder_{"vantry-restart-store-"};
    std::unique_ptr<store::IdentityStore> store_;
    std::unique_ptr<store::PlacementStore> placements_;
};

// Each way a handle is got, kept across a restart with the store closed
// cleanly and with the process killed (the store left open, as a crash
// leaves it): the same object, fileid and content, and LOOKUP agrees.
TEST_F(NfsHandlesAcrossRestartsTest, EveryKeptHandleNamesItsObjectAgain) {
    for (const bool storeClosed : {true, false}) {
        SCOPED_TRACE(storeClosed ? "store closed" : "process killed");
        // A folder a round: what a round opened stays open in its streams (Windows would not remove it).
        const std::string r = storeClosed ? "closed" : "killed";
        MakeDocsFile(r + "/a.txt", "alpha");
        MakeDocsFile(r + "/sub/listed.txt", "listed");
        MakeDocsFile(r + "/d1/d2/deep.txt", "deep");
        MakeDocsFile(r + "/moving/inside.txt", "inside");
        fs::create_hard_link(Docs(r + "/a.txt"), Docs(r + "/d1/link.txt"));
        struct Kept {
            std::string what;
            Bytes handle;
            uint64_t fileid = 0;
        };
        std::vector<Kept> kept;
        auto keep = [&](const std::string& what, const Bytes& handle) {
            const std::optional<Attributes> attributes = GetAttr(handle);
            ASSERT_TRUE(attributes) << what;
            kept.push_back({what, handle, attributes->fileid});
        };
        keep("root", rootHandle);
        keep("docs", LookupPath({"docs"}));
        keep("round", LookupPath({"docs", r}));
        keep("a.txt", LookupPath({"docs", r, "a.txt"}));
        keep("deep.txt", LookupPath({"docs", r, "d1", "d2", "deep.txt"}));
        keep("link.txt", LookupPath({"docs", r, "d1", "link.txt"}));
        for (const Entry& entry : ListAll(LookupPath({"docs", r, "sub"}), true))
            if (entry.name == "listed.txt") keep("listed.txt", *entry.handle);
        // Moved through the server before the restart: what lies in it follows.
        const Bytes docs = LookupPath({"docs", r});
        const Bytes inside = LookupPath({"docs", r, "moving", "inside.txt"});
        ASSERT_EQ(CallStatus(kRename, WithHandle(docs).String("moving").Opaque(docs.data(), 64).String("moved").bytes),
                  kOk);
        keep("inside.txt after its folder moved", inside);
        ASSERT_EQ(kept.size(), 8u);
        EXPECT_EQ(kept[3].handle, kept[5].handle) << "two names of one file, one handle";

        Restart(storeClosed);
        for (const Kept& k : kept) {
            const std::optional<Attributes> attributes = GetAttr(k.handle);
            ASSERT_TRUE(attributes) << k.what << trace;
            EXPECT_EQ(attributes->fileid, k.fileid) << k.what;
        }
        EXPECT_EQ(CallStatus(kRead, WithHandle(kept[6].handle).U64(0).U32(100).bytes), kOk) << trace;
        EXPECT_EQ(LookupPath({"docs", r, "moved", "inside.txt"}), inside);
        EXPECT_EQ(LookupPath({"docs", r, "d1", "d2", "deep.txt"}), kept[4].handle);
    }
}

// Gone or replaced while the server was down: stale, never the object now
// at the name. Moved on the host meanwhile: found by its id where the system
// keeps an index of ids, else stale (nothing recorded where it went).
TEST_F(NfsHandlesAcrossRestartsTest, WhatChangedWhileTheServerWasDownIsStaleOrFoundByItsId) {
    MakeDocsFile("gone.txt", "gone");
    MakeDocsFile("replaced.txt", "first");
    MakeDocsFile("moved.txt", "moved");
    const Bytes gone = LookupPath({"docs", "gone.txt"});
    const Bytes replaced = LookupPath({"docs", "replaced.txt"});
    const Bytes moved = LookupPath({"docs", "moved.txt"});
    wiring_.reset();
    fs::remove(Docs("gone.txt"));
    fs::remove(Docs("replaced.txt"));
    MakeDocsFile("filler.txt", "takes a number handed out again");
    MakeDocsFile("replaced.txt", "second");
    fs::create_directories(Docs("elsewhere"));
    fs::rename(Docs("moved.txt"), Docs("elsewhere/moved.txt"));
    Wire();
    ShareDocs();
    // Wine's creation time moves with every write, so it is no guard there,
    // and ext4 hands a removed file's number to the next new file.
    if (!RunningUnderWine()) {
        EXPECT_EQ(CallStatus(kGetAttr, WithHandle(gone).bytes), kStale);
        EXPECT_EQ(CallStatus(kGetAttr, WithHandle(replaced).bytes), kStale);
        EXPECT_NE(LookupPath({"docs", "replaced.txt"}), replaced);
    }
    EXPECT_EQ(CallStatus(kGetAttr, WithHandle(moved).bytes), platform::SystemFindsItemsById() ? kOk : kStale);
}

}  // namespace
