// A loaded library serving "\share\" on a free PORTMAP port of 127.0.0.1, as
// the transport load tests need it: with TLS on the allowed client's
// fingerprint is pinned first, and the NFS port is learnt from PORTMAP.
#pragma once

#include <optional>

#include "load_fixture.h"
#include "support/temp_folder.h"
#include "support/tls_peer.h"

namespace vantry::test {

class ServedLibraryTest : public LibraryTest {
protected:
    // drivePrefix names the test's temporary drive folder.
    void StartServing(bool tls, const char* drivePrefix) {
        if (!tls) appData.WithoutTls();
        appData.MakeCurrent();
        tempDrive.emplace(drivePrefix, 'T');
        fs::create_directories(tempDrive->Folder() / "base" / "share");
        LibraryTest::SetUp();
        if (tls) api.SetPeerCertFp(allowed.Fingerprint().c_str());
        // PORTMAP is asked inside TLS when it is on.
        const ServerPorts ports =
            StartServer("\\share\\", "/vantry", "T:\\base\\", [this, tls](uint16_t port, uint32_t program) {
                return tls ? TlsGetPort(port, program, allowed) : GetPort(port, program);
            });
        portmap = ports.portmap;
        nfs = ports.nfs;
        ASSERT_NE(nfs, 0);
    }
    void TearDown() override {
        LibraryTest::TearDown();
        tempDrive.reset();
    }

    TempAppData appData;
    std::optional<TempDrive> tempDrive;
    ClientIdentity allowed;
    uint16_t portmap = 0, nfs = 0;
};

}  // namespace vantry::test
