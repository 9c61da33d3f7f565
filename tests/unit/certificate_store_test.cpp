/*
 * Checks the certificate store from outside: the fields and signature of the certificate it makes,
 * the fingerprint text taken from that certificate, and which peer fingerprints it accepts. The
 * fixture's tests read one shared store, while the plain tests build their own, because they
 * compare two stores or hand one a peer fingerprint. The expected fingerprint comes from the
 * openssl command, so the library's digest and formatting are measured against an independent
 * program.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

#include "security/certificate_store.h"
#include "security/fingerprint_text.h"
#include "support/temp_folder.h"
#include "support/tls_peer.h"

namespace {
using namespace vantry;

// Generating a 2048-bit RSA key is slow, so one store serves the whole suite. It is created when
// the suite starts, not during static initialisation, and the tests must leave it unchanged
// because they share it.
class CertStoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { store = new security::CertificateStore(); }
    static void TearDownTestSuite() {
        delete store;
        store = nullptr;
    }
    static security::CertificateStore* store;
};
security::CertificateStore* CertStoreTest::store = nullptr;

TEST_F(CertStoreTest, CertificateHasExactlyTheFieldsGiven) {
    // The store was built in SetUpTestSuite, before this moment, so the start of validity checked
    // below may not lie after it.
    time_t before = std::time(nullptr);
    X509* cert = store->Certificate();
    ASSERT_NE(cert, nullptr);
    // X.509 counts versions from zero, so 0 means version 1, which has no room for extensions;
    // hence the count of 0 on the next line.
    EXPECT_EQ(X509_get_version(cert), 0) << "version 1";
    EXPECT_EQ(X509_get_ext_count(cert), 0);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);

    const X509_NAME* subject = X509_get_subject_name(cert);
    const std::pair<int, const char*> expected[] = {
        {NID_countryName, "CN"}, {NID_organizationName, "Nadrix"}, {NID_commonName, "Nadrix"},
        {NID_organizationalUnitName, "DC"}};
    // Stops here on a different count, because the loop would otherwise look up entries that do
    // not exist. Entries are compared by position, so their order matters too.
    ASSERT_EQ(X509_NAME_entry_count(subject), 4);
    for (int i = 0; i < 4; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
        EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), expected[i].first) << "entry " << i;
        const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
        // ASN.1 strings carry their own length, so the text is built from it instead of relying on
        // a terminator.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), size_t(ASN1_STRING_length(value))),
                  expected[i].second);
    }
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0) << "self-issued";

    // The difference comes back split into whole days and leftover seconds, so both are needed to
    // prove exactly 365 days.
    int days = 0, seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)), 1);
    EXPECT_EQ(days, 365);
    EXPECT_EQ(seconds, 0);
    EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert), &before), 0) << "valid from generation";

    EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);
    EVP_PKEY* publicKey = X509_get0_pubkey(cert);
    ASSERT_NE(publicKey, nullptr);
    EXPECT_EQ(EVP_PKEY_get_base_id(publicKey), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(publicKey), 2048);
    EXPECT_EQ(X509_verify(cert, store->Key()), 1) << "signed with its own key";
}

// Compared with the openssl command-line tool, a Linux program.
#ifndef _WIN32
TEST_F(CertStoreTest, FingerprintIsWhatOpensslPrintsInLowerCase) {
    test::TempFolder folder("vantry-cert-");
    std::string pem = folder.Text() + "/local.pem";
    FILE* file = std::fopen(pem.c_str(), "w");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(PEM_write_X509(file, store->Certificate()), 1);  // the certificate only: the key stays in memory
    // Closing flushes the buffered PEM text; the openssl command below could otherwise read an
    // incomplete file.
    std::fclose(file);

    std::string printed = test::CommandOutput("openssl x509 -noout -fingerprint -sha256 -in " + pem);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(printed, match, std::regex("Fingerprint=([0-9A-F:]+)"))) << printed;
    std::string expected = match[1];
    // Brings the printed form to the library's: "AB:CD" becomes "abcd", and 95 characters shrink
    // to 64.
    expected.erase(std::remove(expected.begin(), expected.end(), ':'), expected.end());
    std::transform(expected.begin(), expected.end(), expected.begin(), [](unsigned char c) { return std::tolower(c); });

    std::string fp = security::CalculateX509CustomFingerprint(store->Certificate());
    EXPECT_TRUE(std::regex_match(fp, std::regex("[0-9a-f]{64}"))) << fp;
    EXPECT_EQ(fp, expected);
}
#endif

TEST_F(CertStoreTest, GetCertFpCopiesOnlyIntoARoomyBuffer) {
    std::string fp = security::CalculateX509CustomFingerprint(store->Certificate());
    // 64 hex digits and the terminating zero. The 'x' filling shows that the terminator was really
    // written.
    char roomy[65];
    std::fill(std::begin(roomy), std::end(roomy), 'x');
    EXPECT_EQ(store->GetCertFp(roomy, 65), 0);
    EXPECT_EQ(std::string(roomy), fp);

    struct Case {
        int32_t size;
        bool withBuffer;
    } tooSmall[] = {{64, true}, {1, true}, {0, true}, {-1, true}, {65, false}};
    // The sizes just miss or are nonsense, and the last case has enough room but a null buffer.
    // Sizes 64 and 1 leave an empty text; 0 and -1 leave the buffer untouched.
    for (const Case& c : tooSmall) {
        char buffer[80];
        std::fill(std::begin(buffer), std::end(buffer), 'x');
        EXPECT_EQ(store->GetCertFp(c.withBuffer ? buffer : nullptr, c.size), 23) << c.size;
        EXPECT_EQ(buffer[0], c.withBuffer && c.size > 0 ? '\0' : 'x') << "an empty text, or nothing, for size " << c.size;
        EXPECT_EQ(buffer[1], 'x') << "nothing else is written";
    }
}

TEST(CertStore, EveryStoreHasAKeyOfItsOwn) {
    security::CertificateStore first, second;
    std::string a = security::CalculateX509CustomFingerprint(first.Certificate());
    std::string b = security::CalculateX509CustomFingerprint(second.Certificate());
    // The lengths are checked as well, since a failed calculation gives an empty text and could
    // pass for a difference.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(b.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_EQ(security::CalculateX509CustomFingerprint(nullptr), "");
}

// Every form a host may hand in, and what the store makes of it: one normal
// form for the fingerprint in either case, with or without colons (as
// openssl prints it), and a refusal for anything else, which could never match.
TEST(CertStore, PeerFingerprintsAreTakenInOneNormalFormOrRefused) {
    const std::string lower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    std::string upper = lower, colons, lowerColons;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    // Two digits per step, with a colon before each pair but the first: 32 pairs and 31 colons
    // make 95 characters.
    for (size_t i = 0; i < upper.size(); i += 2) {
        colons += (i == 0 ? "" : ":") + upper.substr(i, 2);
        lowerColons += (i == 0 ? "" : ":") + lower.substr(i, 2);
    }
    std::string mixed = lower;
    // Raises every third character, so "abcdef" at positions 10 to 15 becomes "abCdeF" and both
    // cases occur in one text.
    for (size_t i = 0; i < mixed.size(); i += 3) mixed[i] = char(std::toupper(static_cast<unsigned char>(mixed[i])));
    // Still 95 characters with 31 colons, so only a check of each colon's position can refuse it.
    std::string misplaced = colons;
    std::swap(misplaced[2], misplaced[3]);  // "01:23" becomes "012:3"
    struct Case {
        std::string text;
        bool taken;
    };
    const Case cases[] = {
        {lower, true},
        {upper, true},
        {mixed, true},
        {colons, true},
        {lowerColons, true},
        {lower.substr(1), false},                  // 63 digits
        {lower + "0", false},                      // 65 digits
        {colons.substr(0, 94), false},             // the last digit missing
        {colons + ":", false},                     // a colon after the last pair
        {colons.substr(0, 2) + colons.substr(3) + "0", false},  // 95 characters, a colon missing
        {misplaced, false},
        {" " + lower, false},                      // blanks are the caller's to trim
        {"sha256 Fingerprint=" + colons, false},   // the whole openssl line: the host program's to take apart
        {std::string(63, 'a') + "g", false},       // not hex
        {std::string(64, ':'), false},
        {"", false},
    };
    security::CertificateStore store;
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        std::optional<std::string> normal = security::NormalFingerprint(c.text);
        EXPECT_EQ(normal.has_value(), c.taken);
        // Only bites for accepted forms, which must all give the same lower-case text; a refused
        // one falls back to the expected value.
        EXPECT_EQ(normal.value_or(lower), lower);
        EXPECT_EQ(store.SetPeerCertFingerprint(c.text.c_str()), c.taken);
    }
}

}  // namespace
