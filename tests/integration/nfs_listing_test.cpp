// The changing-folder listing through the served library: a client over
// RPC (TCP on loopback) mounts the share and lists a folder in 1 KiB pages
// while the host, another client (a connection of its own) or the lister
// itself removes names between the pages.
#include "library_fixture.h"
#include "support/changing_listing.h"
#include "support/temp_drive.h"

namespace {
using namespace vantry::test;
namespace fs = std::filesystem;

// RPC program numbers of NFS and MOUNT, then the NFSv3 procedures the test calls; both programs
// are spoken at version 3.
constexpr uint32_t kNfsProgram = 100003, kMountProgram = 100005;
constexpr uint32_t kLookup = 3, kRemove = 12, kReadDir = 16, kReadDirPlus = 17;

// Speaks raw RPC rather than using libnfs, so the test itself picks the cookie and size of each
// page. Both connections go through Call, sharing one xid counter and one `body`: a later
// successful call replaces what an earlier one left there.
class NfsListingClientTest : public LibraryTest {
protected:
    void SetUp() override {
        tempDrive.emplace("vantry-listing-", 'T');
        fs::create_directories(tempDrive->Folder() / "base" / "share");
        LibraryTest::SetUp();
    }
    // Reverse of SetUp: the folder was there before the base fixture started and is removed only
    // after it has shut down.
    void TearDown() override {
        LibraryTest::TearDown();
        tempDrive.reset();
    }
    fs::path Shared(const std::string& name) const { return tempDrive->Folder() / "base" / "share" / name; }

    // One NFS call on a connection; its status, the rest of its result left in `body`.
    uint32_t Call(RpcClient& connection, uint32_t procedure, const Bytes& arguments) {
        std::optional<Reply> reply = connection.Call(MakeCall(++xid, kNfsProgram, 3, procedure, arguments));
        EXPECT_TRUE(reply && reply->acceptStatus == 0) << "procedure " << procedure;
        // ~0u marks a call that got no accepted reply, apart from any NFS status; `body` then
        // still holds the previous reply.
        if (!reply || reply->acceptStatus != 0) return ~0u;
        body = reply->Body();
        return body.U32();
    }
    // LOOKUP and REMOVE take the same arguments, a folder handle followed by a name, so both use
    // this.
    static Bytes NameArguments(const Bytes& folder, const std::string& name) {
        XdrWriter w;
        w.Opaque(folder.data(), uint32_t(folder.size())).String(name);
        return w.bytes;
    }

    std::optional<TempDrive> tempDrive;
    RpcClient lister, other;
    XdrReader body{Bytes()};
    uint32_t xid = 0;
};

TEST_F(NfsListingClientTest, EveryNamePresentThroughoutIsListedOnceWhileNamesGoBetweenPages) {
    const ServerPorts ports = StartServer("\\share\\", "/vantry", "T:\\base\\");
    ASSERT_NE(ports.nfs, 0);
    ASSERT_NE(ports.mount, 0);
    RpcClient mount(ports.mount);
    // Procedure 1 is MNT; on status 0 the result goes on with the root folder's handle.
    std::optional<Reply> mounted = mount.Call(MakeCall(1, kMountProgram, 3, 1, XdrWriter().String("/vantry").bytes));
    ASSERT_TRUE(mounted && mounted->acceptStatus == 0);
    XdrReader mountBody = mounted->Body();
    ASSERT_EQ(mountBody.U32(), 0u);
    const Bytes root = mountBody.Opaque();
    ASSERT_TRUE(lister.Connect(ports.nfs));
    ASSERT_TRUE(other.Connect(ports.nfs));

    for (const ListingChangeCase& c : kListingChangeCases) {
        const std::string name = ListingChangeFolder(c);
        fs::create_directories(Shared(name));
        ASSERT_EQ(Call(lister, kLookup, NameArguments(root, name)), 0u) << name;
        // Taken out at once, as the next Call overwrites `body`.
        const Bytes folder = body.Opaque();
        const ListingClient client{
            [&](uint64_t cookie) {
                ListingPage page;
                page.status = Call(lister, c.plus ? kReadDirPlus : kReadDir,
                                   ReadDirArguments(folder, cookie, 0, c.plus, kChangingListingPage,
                                                    4 * kChangingListingPage));
                // Decoded before returning, so a REMOVE on the lister's connection between pages
                // cannot disturb the page. After ~0u there is no new body to decode; other error
                // statuses are still passed on to the decoder.
                if (page.status != ~0u) ReadListingPage(body, c.plus, &page);
                return page;
            },
            [&](const std::string& entry) { return Call(lister, kRemove, NameArguments(folder, entry)); },
            [&](const std::string& entry) { return Call(other, kRemove, NameArguments(folder, entry)); },
        };
        ListWhileNamesGo(c, Shared(name), client);
    }
}

}  // namespace
