// The NFS and MOUNT ports kept in the identity store: read back by the next
// open, written only when they change, and nothing taken from a kept value
// that is no pair of ports of the searched range.
#include <gtest/gtest.h>

#include "host/kept_ports.h"
#include "support/sqlite_fault_vfs.h"
#include "unit/identity_store_fixture.h"

namespace vantry::test {
namespace {

using host::KeptPorts;

TEST_F(IdentityStoreTest, KeptPortsAreReadByTheNextOpenAndWrittenOnlyWhenTheyChange) {
    store::StoreSettings settings = Settings();
    settings.vfs = kFaultVfsName;
    FaultVfs& disk = FaultVfs::Instance();
    disk.Arm(FaultMode::kNone, 0);
    {
        auto store = store::IdentityStore::Open(settings);
        ASSERT_TRUE(store);
        EXPECT_FALSE(host::ReadKeptPorts(*store));
        uint64_t before = disk.Changes();
        host::KeepPorts(*store, {52050, 51060});
        EXPECT_GT(disk.Changes(), before);
        before = disk.Changes();
        host::KeepPorts(*store, {52050, 51060});
        EXPECT_EQ(disk.Changes(), before) << "a Start on the ports kept writes nothing";
        // Either port changed is a change.
        for (KeptPorts ports : {KeptPorts{52051, 51060}, KeptPorts{52051, 51061}}) {
            before = disk.Changes();
            host::KeepPorts(*store, ports);
            EXPECT_GT(disk.Changes(), before);
            EXPECT_EQ(host::ReadKeptPorts(*store), ports);
        }
    }
    auto store = store::IdentityStore::Open(settings);
    ASSERT_TRUE(store);
    EXPECT_EQ(host::ReadKeptPorts(*store), (KeptPorts{52051, 51061}));
    disk.Disarm();
}

TEST_F(IdentityStoreTest, AKeptValueThatIsNoPairOfPortsGivesNone) {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->SetValue(host::kKeptPortsKey, "nfs=1 mount=65534"));
    EXPECT_EQ(host::ReadKeptPorts(*store), (KeptPorts{1, 65534}));
    for (const char* text : {"", "nfs=52049", "nfs=52049 mount=", "nfs=0 mount=51058", "nfs=52049 mount=65535",
                             "nfs=70000 mount=51058", "nfs=-1 mount=51058", "nfs=+5 mount=51058",
                             "nfs=52049 mount=51058 ", "nfs=52049 mount=51058x", "mount=51058 nfs=52049",
                             "nfs=4294967297 mount=51058", "52049 51058"}) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(store->SetValue(host::kKeptPortsKey, text));
        EXPECT_FALSE(host::ReadKeptPorts(*store));
    }
}

}  // namespace
}  // namespace vantry::test
