// The shipped library with TLS on (no marker file), its log switched on and
// read back, serving a drive of its own with one shared folder; the allowed
// client's fingerprint is pinned in the form openssl prints it.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "library_fixture.h"
#include "support/temp_drive.h"
#include "support/tls_peer.h"

namespace vantry::test {

class TlsLibraryTest : public LibraryTest {
protected:
    void SetUp() override {
        appData.WithLogging().MakeCurrent();  // no ssl_disable here: TLS is on
        drive.emplace("vantry-tls-", 'T');
        std::filesystem::create_directories(drive->Folder() / "base" / "share" / "docs");
        std::filesystem::create_directories(drive->Folder() / "docs" / "inner");
        std::ofstream(drive->Folder() / "docs" / "hello.txt") << "hello through TLS";
        LibraryTest::SetUp();
        // As openssl x509 -fingerprint -sha256 prints it (upper case, colons):
        // the library stores its one form, so the client that shows this
        // certificate is served.
        upper = allowed.ColonForm();
        ASSERT_EQ(api.SetPeerCertFp(upper.c_str()), 0);
    }
    void TearDown() override {
        LibraryTest::TearDown();
        drive.reset();
    }

    uint32_t TlsGetPort(uint16_t portmapPort, uint32_t program) {
        return vantry::test::TlsGetPort(portmapPort, program, allowed);
    }
    ServerPorts StartTlsServer() {
        ServerPorts ports = StartServer("\\share\\", "/vantry", "T:\\base\\",
                                        [this](uint16_t portmap, uint32_t program) { return TlsGetPort(portmap, program); });
        EXPECT_EQ(api.Share(u"docs", u"T:\\docs", u"\\share\\docs"), 0);
        return ports;
    }
    std::string LogText() {
        std::string text;
        if (!std::filesystem::exists(appData.LogFolder())) return text;
        for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(appData.LogFolder())) {
            std::ifstream in(entry.path());
            text += std::string(std::istreambuf_iterator<char>(in), {});
        }
        return text;
    }
    // The log is written by a thread of its own; the bound is generous for
    // a loaded machine and costs nothing when the text comes.
    bool WaitForLog(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (LogText().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    TempAppData appData;
    std::optional<TempDrive> drive;
    ClientIdentity allowed, stranger;
    std::string upper;  // the allowed fingerprint as the host gave it
};

}  // namespace vantry::test
