// The server's key and certificate kept across loads: what is written, where,
// for whom; what is read back; what a damaged file becomes; what the
// certificate names; and the setting that switches it on at Init.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/kept_certificate.h"
#include "log/log.h"
#include "platform/native_files.h"
#include "security/certificate_store.h"
#include "security/kept_identity.h"
#include "support/environment_variables.h"
#include "support/temp_folder.h"
#ifndef _WIN32
#include "support/tls_peer.h"
#endif

namespace {
using namespace vantry;
namespace fs = std::filesystem;

std::vector<std::string> gLines;
void Collect(std::string_view line) { gLines.emplace_back(line); }

std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Fingerprint(const X509* certificate) { return security::CalculateX509CustomFingerprint(certificate); }

security::SubjectNames Names(std::vector<std::string> addresses, std::vector<std::string> dnsNames = {}) {
    return security::SubjectNames{std::move(addresses), std::move(dnsNames)};
}

// The files in the folder whose names begin with prefix.
std::vector<fs::path> FilesStartingWith(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    return found;
}

class KeptIdentityTest : public ::testing::Test {
protected:
    void SetUp() override { previousSink_ = log::SetLogSink(Collect), gLines.clear(); }
    void TearDown() override { log::SetLogSink(previousSink_); }
    security::KeptIdentity Keep(const security::SubjectNames& names) {
        return security::KeepIdentity(FolderText(), names);
    }
    std::string FolderText() const { return (folder_.Path() / "").string(); }
    fs::path KeyFile() const { return folder_.Path() / security::kKeptKeyFile; }
    fs::path CertificateFile() const { return folder_.Path() / security::kKeptCertificateFile; }

    test::TempFolder folder_{"vantry-kept-"};
    log::LogSink previousSink_ = nullptr;
};

TEST_F(KeptIdentityTest, ThePairIsWrittenOnceAndReadBackAsItWas) {
    security::KeptIdentity first = Keep(Names({"192.0.2.7"}));
    ASSERT_NE(first.key, nullptr);
    ASSERT_NE(first.certificate, nullptr);
    const std::string keyBytes = ReadAll(KeyFile()), certificateBytes = ReadAll(CertificateFile());
    EXPECT_NE(keyBytes.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(certificateBytes.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    EXPECT_EQ(certificateBytes.find("PRIVATE KEY"), std::string::npos) << "the certificate file holds no key";
    EXPECT_FALSE(fs::exists(folder_.Path() / (std::string(security::kKeptKeyFile) + ".new")));

    security::KeptIdentity second = Keep(Names({"192.0.2.7"}));
    ASSERT_NE(second.key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(first.key.get(), second.key.get()), 1);
    EXPECT_EQ(Fingerprint(first.certificate.get()), Fingerprint(second.certificate.get()));
    EXPECT_EQ(ReadAll(KeyFile()), keyBytes) << "nothing is written again";
    EXPECT_EQ(ReadAll(CertificateFile()), certificateBytes);
}

#ifndef _WIN32
TEST_F(KeptIdentityTest, TheFilesAreTheUsersAloneWhateverTheUmask) {
    const mode_t previous = ::umask(0);
    security::KeptIdentity kept = Keep(Names({"192.0.2.7"}));
    ::umask(previous);
    ASSERT_NE(kept.key, nullptr);
    for (const fs::path& file : {KeyFile(), CertificateFile()}) {
        struct stat status{};
        ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
        EXPECT_EQ(status.st_mode & 07777, 0600u) << file;
    }
}
#endif

TEST_F(KeptIdentityTest, TheCertificateNamesTheAddressAndHostAsOpenSslChecksThem) {
    security::KeptIdentity kept = Keep(Names({"192.0.2.7"}, {"vantry-host.example"}));
    X509* certificate = kept.certificate.get();
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(X509_check_ip_asc(certificate, "192.0.2.7", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(certificate, "192.0.2.8", 0), 0);
    EXPECT_EQ(X509_check_host(certificate, "vantry-host.example", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_check_host(certificate, "other.example", 0, 0, nullptr), 0);

    EXPECT_EQ(X509_get_version(certificate), X509_VERSION_3);
    EXPECT_EQ(X509_verify(certificate, kept.key.get()), 1) << "self-signed with the kept key";
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)), 0);
    // Valid from a day back, for ten years: a client's clock a little behind
    // still takes it, and no mount fails one day for its age.
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), X509_get0_notAfter(certificate)), 1);
    EXPECT_EQ(days, security::kNamedCertificateDays + 1);
    time_t now = std::time(nullptr), dayAgo = now - 23 * 3600;
    EXPECT_LT(X509_cmp_time(X509_get0_notBefore(certificate), &dayAgo), 0);
}

TEST_F(KeptIdentityTest, ChangedNamesGiveANewCertificateOfTheSameKey) {
    security::KeptIdentity first = Keep(Names({"192.0.2.7"}));
    ASSERT_NE(first.certificate, nullptr);
    struct Case {
        const char* why;
        security::SubjectNames names;
    };
    const Case cases[] = {
        {"another address", Names({"192.0.2.9"})},
        {"a host name added", Names({"192.0.2.9"}, {"vantry-host"})},
        {"the any address: the name only", Names({}, {"vantry-host"})},
    };
    std::string lastFingerprint = Fingerprint(first.certificate.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        security::KeptIdentity next = Keep(c.names);
        ASSERT_NE(next.certificate, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(first.key.get(), next.key.get()), 1) << "the key lasts";
        EXPECT_NE(Fingerprint(next.certificate.get()), lastFingerprint);
        EXPECT_EQ(security::SubjectNamesOf(next.certificate.get()), c.names);
        for (const std::string& address : c.names.addresses)
            EXPECT_EQ(X509_check_ip_asc(next.certificate.get(), address.c_str(), 0), 1);
        EXPECT_EQ(X509_check_ip_asc(next.certificate.get(), "192.0.2.7", 0), 0) << "the old address is gone";
        // What is on disk is what the next load reads.
        EXPECT_EQ(Fingerprint(Keep(c.names).certificate.get()), Fingerprint(next.certificate.get()));
        lastFingerprint = Fingerprint(next.certificate.get());
        EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(first.certificate.get()),
                                   X509_get0_serialNumber(next.certificate.get())),
                  0)
            << "a serial of its own";
    }
}

// What a crash or a stray hand may leave at the key's name: each is set
// aside whole (with the certificate) under one log line, and a new key is
// made, written and kept from then on.
TEST_F(KeptIdentityTest, AnUnreadableKeyIsSetAsideAndReplaced) {
    security::KeptIdentity good = Keep(Names({"192.0.2.7"}));
    ASSERT_NE(good.key, nullptr);
    const std::string keyPem = ReadAll(KeyFile()), certificatePem = ReadAll(CertificateFile());
    std::string weakKeyPem;
    {
        security::KeyPtr weak(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)));
        ASSERT_NE(weak, nullptr);
        BIO* bio = BIO_new(BIO_s_mem());
        ASSERT_EQ(PEM_write_bio_PrivateKey(bio, weak.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio, &data);
        weakKeyPem.assign(data, size_t(length));
        BIO_free(bio);
    }
    struct Case {
        const char* why;
        std::string content;
    };
    const Case cases[] = {
        {"empty", ""},
        {"cut short", keyPem.substr(0, keyPem.size() / 2)},
        {"garbage", std::string(1500, '\x5a')},
        {"a certificate in its place", certificatePem},
        {"an RSA key of 1024 bits", weakKeyPem},
    };
    std::string lastFingerprint = Fingerprint(good.certificate.get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        for (const fs::path& old : FilesStartingWith(folder_.Path(), "server.")) fs::remove(old);
        WriteAll(KeyFile(), c.content);
        WriteAll(CertificateFile(), certificatePem);
        gLines.clear();

        security::KeptIdentity made = Keep(Names({"192.0.2.7"}));
        ASSERT_NE(made.key, nullptr);
        EXPECT_NE(EVP_PKEY_eq(made.key.get(), good.key.get()), 1) << "a new key";
        EXPECT_NE(Fingerprint(made.certificate.get()), lastFingerprint);
        lastFingerprint = Fingerprint(made.certificate.get());

        const std::vector<fs::path> keysAside = FilesStartingWith(folder_.Path(), "server.key.set-aside-");
        const std::vector<fs::path> certificatesAside = FilesStartingWith(folder_.Path(), "server.crt.set-aside-");
        ASSERT_EQ(keysAside.size(), 1u);
        ASSERT_EQ(certificatesAside.size(), 1u);
        EXPECT_EQ(ReadAll(keysAside[0]), c.content) << "set aside as it was";
        EXPECT_EQ(ReadAll(certificatesAside[0]), certificatePem);
        int setAsideLines = 0;
        for (const std::string& line : gLines) setAsideLines += line.find("set aside") != std::string::npos;
        EXPECT_EQ(setAsideLines, 1);

        security::KeptIdentity again = Keep(Names({"192.0.2.7"}));
        EXPECT_EQ(EVP_PKEY_eq(made.key.get(), again.key.get()), 1) << "the new key was written and is kept";
    }
}

// A certificate that cannot serve with the kept key is made again with it;
// the key is never set aside for it.
TEST_F(KeptIdentityTest, AnUnusableCertificateIsMadeAgainWithTheKey) {
    security::KeptIdentity good = Keep(Names({"192.0.2.7"}));
    ASSERT_NE(good.key, nullptr);
    const std::string keyPem = ReadAll(KeyFile()), certificatePem = ReadAll(CertificateFile());
    std::string foreignPem;
    {
        test::TempFolder other("vantry-kept-other-");
        security::KeptIdentity foreign = security::KeepIdentity((other.Path() / "").string(), Names({"192.0.2.7"}));
        foreignPem = ReadAll(other.Path() / security::kKeptCertificateFile);
    }
    struct Case {
        const char* why;
        std::string content;  // empty: the file is missing
    };
    const Case cases[] = {
        {"missing", ""},
        {"cut short", certificatePem.substr(0, certificatePem.size() / 2)},
        {"of another key", foreignPem},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove(CertificateFile());
        if (!c.content.empty()) WriteAll(CertificateFile(), c.content);
        security::KeptIdentity made = Keep(Names({"192.0.2.7"}));
        ASSERT_NE(made.certificate, nullptr);
        EXPECT_EQ(EVP_PKEY_eq(made.key.get(), good.key.get()), 1);
        EXPECT_EQ(X509_check_private_key(made.certificate.get(), good.key.get()), 1);
        EXPECT_EQ(ReadAll(KeyFile()), keyPem) << "the key is left as it was";
        EXPECT_TRUE(FilesStartingWith(folder_.Path(), "server.key.set-aside-").empty());
        EXPECT_EQ(Fingerprint(Keep(Names({"192.0.2.7"})).certificate.get()), Fingerprint(made.certificate.get()));
    }
}

TEST(SmallNativeFiles, AreReadWholeOnlyWithinTheirBoundAndReplacedWhole) {
    test::TempFolder folder("vantry-small-file-");
    const std::string path = (folder.Path() / "file").string();
    EXPECT_FALSE(platform::ReadSmallNativeFile(path, 100)) << "missing";
    ASSERT_TRUE(platform::ReplaceNativeFileDurably(path, "first"));
    EXPECT_EQ(platform::ReadSmallNativeFile(path, 5).value_or("-"), "first");
    EXPECT_FALSE(platform::ReadSmallNativeFile(path, 4)) << "larger than the bound";
    WriteAll(path + ".new", "a crash's leftover");
    ASSERT_TRUE(platform::ReplaceNativeFileDurably(path, "second, longer"));
    EXPECT_EQ(platform::ReadSmallNativeFile(path, 100).value_or("-"), "second, longer");
    EXPECT_FALSE(fs::exists(path + ".new"));
    EXPECT_FALSE(platform::ReadSmallNativeFile(folder.Text(), 100)) << "a folder";
    EXPECT_FALSE(platform::ReplaceNativeFileDurably((folder.Path() / "missing" / "file").string(), "x"));
    EXPECT_FALSE(fs::exists(folder.Path() / "missing"));
#ifndef _WIN32
    fs::create_symlink(path, folder.Path() / "link");
    EXPECT_FALSE(platform::ReadSmallNativeFile((folder.Path() / "link").string(), 100)) << "a link is not followed";
#endif
}

TEST(SubjectNames, OnlyDottedAddressesAndDnsNamesAreTaken) {
    security::KeyPtr key = security::MakeServerKey();
    ASSERT_NE(key, nullptr);
    struct Case {
        security::SubjectNames names;
        bool made;
    };
    const Case cases[] = {
        {Names({"10.0.0.1", "127.0.0.1"}, {"a.example", "b"}), true},
        {Names({}, {}), true},
        {Names({"10.0.0"}), false},
        {Names({"010.0.0.1"}), false},
        {Names({"::1"}), false},
        {Names({}, {"with space"}), false},
        {Names({}, {"-leading"}), false},
        {Names({}, {"a..b"}), false},
        {Names({}, {std::string(64, 'a')}), false},
    };
    for (const Case& c : cases) {
        security::X509Ptr certificate = security::MakeNamedCertificate(key.get(), c.names);
        EXPECT_EQ(certificate != nullptr, c.made)
            << (c.names.addresses.empty() ? "" : c.names.addresses[0]) << (c.names.dnsNames.empty() ? "" : c.names.dnsNames[0]);
        if (certificate) {
            EXPECT_EQ(security::SubjectNamesOf(certificate.get()), c.names);
        }
    }
}

TEST(HostNames, TheCertificateNamesASpecificAddressAndAUsableHostName) {
    struct Case {
        const char* address;
        const char* hostName;
        security::SubjectNames names;
    };
    const Case cases[] = {
        {"192.0.2.7", "server", Names({"192.0.2.7"}, {"server"})},
        {"0.0.0.0", "server", Names({}, {"server"})},
        {"not an address", "server.lan", Names({}, {"server.lan"})},
        {"192.0.2.7", "", Names({"192.0.2.7"})},
        {"192.0.2.7", "bad_name", Names({"192.0.2.7"})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host::NamesForAddress(c.address, c.hostName), c.names) << c.address << " " << c.hostName;
}

TEST(CertificateStoreReplace, TakesOnlyAMatchingPairAndKeepsOldPointersValid) {
    security::CertificateStore store;
    X509* loadCertificate = store.Certificate();
    ASSERT_NE(loadCertificate, nullptr);
    const std::string loadFingerprint = Fingerprint(loadCertificate);

    security::KeyPtr key = security::MakeServerKey(), other = security::MakeServerKey();
    security::X509Ptr named = security::MakeNamedCertificate(key.get(), Names({"192.0.2.7"}));
    EXPECT_FALSE(store.Replace(std::move(other), security::MakeNamedCertificate(key.get(), Names({"192.0.2.7"}))))
        << "a certificate not of the key";
    EXPECT_FALSE(store.Replace(nullptr, nullptr));
    EXPECT_EQ(store.Certificate(), loadCertificate);

    const std::string namedFingerprint = Fingerprint(named.get());
    EVP_PKEY* newKey = key.get();
    ASSERT_TRUE(store.Replace(std::move(key), std::move(named)));
    EXPECT_EQ(store.Key(), newKey);
    EXPECT_EQ(store.Identity(), std::make_pair(store.Certificate(), newKey));
    char fingerprint[65] = {};
    ASSERT_EQ(store.GetCertFp(fingerprint, sizeof fingerprint), 0);
    EXPECT_EQ(std::string(fingerprint), namedFingerprint);
    EXPECT_EQ(Fingerprint(loadCertificate), loadFingerprint) << "the load's certificate is still there for its holders";
}

// Two loads are two stores; Init reads the setting.
class KeepSettingTest : public ::testing::Test {
protected:
    void SetUp() override { appData_.MakeCurrent(); }
    void TearDown() override { test::UnsetVariable(host::kKeepCertificateSetting); }
    // A load and an Init with this address: the fingerprint the host reads.
    std::string LoadAndInit(const char* address, security::KeyPtr* key = nullptr) {
        security::CertificateStore certificates;
        host::KeptCertificate kept;
        net::BindAddress bindAddress;
        EXPECT_TRUE(bindAddress.UseInitAddress(address));
        kept.AtInit(bindAddress, certificates, appData_.Text());
        if (key != nullptr) {
            EVP_PKEY_up_ref(certificates.Key());
            key->reset(certificates.Key());
        }
        char fingerprint[65] = {};
        EXPECT_EQ(certificates.GetCertFp(fingerprint, sizeof fingerprint), 0);
        return fingerprint;
    }
    fs::path CertFolder() const { return appData_.Path() / "Lumaro" / "cert"; }
    test::TempAppData appData_;
};

TEST_F(KeepSettingTest, OffEveryLoadHasItsOwnPairAndNothingIsWritten) {
    for (const char* value : {"", "0", "yes"}) {
        SCOPED_TRACE(value);
        test::SetVariable(host::kKeepCertificateSetting, value);
        EXPECT_NE(LoadAndInit("127.0.0.1"), LoadAndInit("127.0.0.1"));
        EXPECT_FALSE(fs::exists(CertFolder() / security::kKeptKeyFile));
    }
}

TEST_F(KeepSettingTest, OnTheSamePairServesLoadAfterLoadUntilTheAddressChanges) {
    test::SetVariable(host::kKeepCertificateSetting, "1");
    security::KeyPtr first, second, third;
    const std::string fingerprint = LoadAndInit("127.0.0.1", &first);
    EXPECT_EQ(LoadAndInit("127.0.0.1", &second), fingerprint);
    EXPECT_EQ(EVP_PKEY_eq(first.get(), second.get()), 1);
    ASSERT_TRUE(fs::exists(CertFolder() / security::kKeptKeyFile));
#ifndef _WIN32
    struct stat status{};
    ASSERT_EQ(::stat(CertFolder().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0077, 0u) << "the folder is the user's alone";
#endif
    const std::string moved = LoadAndInit("127.0.0.2", &third);
    EXPECT_NE(moved, fingerprint);
    EXPECT_EQ(EVP_PKEY_eq(first.get(), third.get()), 1);
    EXPECT_EQ(LoadAndInit("127.0.0.2"), moved);
}

TEST_F(KeepSettingTest, AnAddressThatDoesNotParseLetsTheCertificateFollowSetSvrIp) {
    test::SetVariable(host::kKeepCertificateSetting, "1");
    security::CertificateStore certificates;
    host::KeptCertificate kept;
    net::BindAddress bindAddress;
    ASSERT_TRUE(bindAddress.UseInitAddress("no address"));
    kept.AtInit(bindAddress, certificates, appData_.Text());
    EXPECT_TRUE(security::SubjectNamesOf(certificates.Certificate()).addresses.empty());
    kept.AtSvrIp("192.0.2.44", bindAddress, certificates, appData_.Text());
    EXPECT_EQ(X509_check_ip_asc(certificates.Certificate(), "192.0.2.44", 0), 1);

    ASSERT_TRUE(bindAddress.UseInitAddress("192.0.2.45"));
    kept.AtInit(bindAddress, certificates, appData_.Text());
    kept.AtSvrIp("192.0.2.46", bindAddress, certificates, appData_.Text());
    EXPECT_EQ(X509_check_ip_asc(certificates.Certificate(), "192.0.2.45", 0), 1) << "Init's address is used";
}

#ifndef _WIN32
// The openssl tool as a client that holds the kept certificate as its only
// authority and checks the address it connects to.
TEST_F(KeptIdentityTest, OpensslTakesTheKeptCertificateAsItsOwnAnchorForItsAddress) {
    ASSERT_NE(Keep(Names({"192.0.2.7"})).certificate, nullptr);
    const std::string file = CertificateFile().string();
    const std::string verify = "openssl verify -purpose sslserver -CAfile " + file + " ";
    EXPECT_NE(test::CommandOutput(verify + "-verify_ip 192.0.2.7 " + file).find(": OK"), std::string::npos);
    EXPECT_EQ(test::CommandOutput(verify + "-verify_ip 192.0.2.8 " + file).find(": OK"), std::string::npos);
}
#endif

}  // namespace
