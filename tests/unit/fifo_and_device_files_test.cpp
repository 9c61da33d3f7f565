// FIFOs, sockets and device nodes a local user places in a share: reported
// with their own NFS type (and a device's numbers), never opened for data.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

#include "unit/nfs_fixture.h"

namespace {
using namespace vantry;
using namespace vantry::test;

using SpecialFilesTest = NfsFixture;

// A socket bound to a path leaves its entry behind when it is closed.
bool MakeSocketEntry(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) return false;
    std::copy(text.begin(), text.end(), address.sun_path);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

TEST_F(SpecialFilesTest, AreReportedWithTheirTypeAndRefuseReadAndWrite) {
    struct Case {
        const char* name;
        std::function<bool(const fs::path&)> make;  // false: this system does not let the test make it
        uint32_t type;
        uint32_t major, minor;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& p) { return mkfifo(p.c_str(), 0666) == 0; }, 7, 0, 0},
        {"socket", MakeSocketEntry, 6, 0, 0},
        {"chardev", [](const fs::path& p) { return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }, 4, 1, 3},
        {"blockdev", [](const fs::path& p) { return mknod(p.c_str(), S_IFBLK | 0666, makedev(7, 200)) == 0; }, 3, 7,
         200},
    };
    std::vector<const Case*> made;
    for (const Case& c : cases)
        if (c.make(Local(c.name))) made.push_back(&c);
        else if (std::string(c.name) == "fifo") FAIL() << "mkfifo: " << strerror(errno);
    const std::vector<Entry> listed = ListAll(rootHandle, true);

    for (const Case* c : made) {
        SCOPED_TRACE(c->name);
        Lookup looked = DoLookup(rootHandle, c->name);
        ASSERT_EQ(looked.status, 0u);
        ASSERT_TRUE(looked.child);
        EXPECT_EQ(looked.child->type, c->type) << "LOOKUP";
        std::optional<Attributes> attributes = GetAttr(looked.handle);
        ASSERT_TRUE(attributes);
        EXPECT_EQ(attributes->type, c->type) << "GETATTR";
        EXPECT_EQ(attributes->rdev1, c->major);
        EXPECT_EQ(attributes->rdev2, c->minor);
        auto entry = std::find_if(listed.begin(), listed.end(), [&](const Entry& e) { return e.name == c->name; });
        ASSERT_NE(entry, listed.end()) << "listed like any other entry";
        ASSERT_TRUE(entry->attributes);
        EXPECT_EQ(entry->attributes->type, c->type) << "READDIRPLUS";

        // Never opened: a FIFO without a writer would hold READ forever.
        EXPECT_EQ(CallStatus(kRead, WithHandle(looked.handle).U64(0).U32(16).bytes), 13u) << "READ";
        EXPECT_EQ(CallStatus(kWrite, WithHandle(looked.handle).U64(0).U32(2).U32(2).String("hi").bytes), 13u)
            << "WRITE";
    }
    if (made.size() < std::size(cases)) std::cout << "device nodes need CAP_MKNOD: only " << made.size()
                                                  << " of " << std::size(cases) << " kinds made\n";
}

}  // namespace
