/*
 * Makes self-signed RSA certificates, keeps the local key and certificate, and checks peers by the
 * SHA-256 fingerprint of their certificate. The constructor creates the first identity and Replace
 * swaps in another pair, while the getters hand out raw pointers that the store still owns. A peer
 * passes only if its fingerprint was registered through SetPeerCertFingerprint beforehand. Two
 * mutexes split the state: identityLock_ covers the key, the certificate and the replaced pairs,
 * lock_ covers the peer set, and no method here holds both.
 */
#include "security/certificate_store.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ctime>
#include <optional>

#include "log/log.h"
#include "security/fingerprint_text.h"

namespace vantry::security {

namespace {
constexpr long kValiditySeconds = 31536000;  // 365 days
constexpr int kMaxDerLength = 4096;
constexpr unsigned kKeyBits = 2048;

struct NameEntry {
    const char* field;
    const char* value;
};
// Field first, value second: {"C", "CN"} sets the country to CN, while the entry whose field is
// "CN" sets the common name.
constexpr NameEntry kSubject[] = {{"C", "CN"}, {"O", "Nadrix"}, {"CN", "Nadrix"}, {"OU", "DC"}};
constexpr long kSecondsADay = 24 * 3600;
constexpr int kSerialBits = 64;

// Subject and issuer, the public key and the SHA-256 signature: what every
// certificate of the store has.
bool NameAndSign(EVP_PKEY* key, X509* certificate) {
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    for (const NameEntry& entry : kSubject) {
        X509_NAME_add_entry_by_txt(name, entry.field, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(entry.value), -1, -1, 0);
    }
    // The issuer is a copy of the subject, so it is set after the loop; signing comes last because
    // the signature covers the fields set before it.
    X509_set_issuer_name(certificate, name);
    return X509_sign(certificate, key, EVP_sha256()) != 0;
}

// A random positive serial: certificates re-made with the same key and
// subject differ in it, as clients that cache certificates expect.
bool SetRandomSerial(X509* certificate) {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
    return serial != nullptr && BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
           BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr;
}
}  // namespace

void OpenSslFree::operator()(X509* certificate) const { X509_free(certificate); }
void OpenSslFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

int GenerateX509Cert(EVP_PKEY* key, X509* certificate) {
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Both ends from one reading of the clock: two readings may straddle a
    // second and make the validity one second longer than it is meant to be.
    time_t now = std::time(nullptr);
    X509_time_adj_ex(X509_getm_notBefore(certificate), 0, 0, &now);
    X509_time_adj_ex(X509_getm_notAfter(certificate), 0, kValiditySeconds, &now);
    if (!NameAndSign(key, certificate)) return 1;
    log::Log("GenerateX509Cert, CalculateX509CustomFingerprint, fp:" + CalculateX509CustomFingerprint(certificate));
    return 0;
}

X509Ptr MakeNamedCertificate(EVP_PKEY* key, const SubjectNames& names) {
    X509Ptr certificate(X509_new());
    if (key == nullptr || certificate == nullptr) return nullptr;
    time_t now = std::time(nullptr);
    // NameAndSign ends the chain because a change after signing would void the signature. Validity
    // starts a day before now, which tolerates a peer whose clock runs slow, and its end is
    // counted from now, not from that start.
    const bool made = X509_set_version(certificate.get(), X509_VERSION_3) == 1 && SetRandomSerial(certificate.get()) &&
                      X509_time_adj_ex(X509_getm_notBefore(certificate.get()), -1, 0, &now) != nullptr &&
                      X509_time_adj_ex(X509_getm_notAfter(certificate.get()), kNamedCertificateDays, 0, &now) != nullptr &&
                      AddSubjectNames(certificate.get(), names) && NameAndSign(key, certificate.get());
    if (!made) return nullptr;
    return certificate;
}

// The bit count goes through a variadic call that reads a size_t, so the cast is required; the
// result is null if generation fails.
KeyPtr MakeServerKey() { return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(kKeyBits))); }

std::string CalculateX509CustomFingerprint(const X509* certificate) {
    // A null certificate takes the same failure path as one that cannot be encoded. This first
    // call only measures, so the size is checked before the fixed buffer is written.
    int length = certificate == nullptr ? -1 : i2d_X509(certificate, nullptr);
    if (length < 0 || length > kMaxDerLength) {
        log::Log("CalculateX509CustomFingerprint failed, X509ToDer ret:1");
        return std::string();
    }
    unsigned char der[kMaxDerLength];
    // i2d_X509 advances the pointer it is given, hence the copy: der still marks the start for
    // hashing.
    unsigned char* out = der;
    length = i2d_X509(certificate, &out);
    if (length < 0 || length > kMaxDerLength) return std::string();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, size_t(length), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * SHA256_DIGEST_LENGTH);
    // High half first: 0xA7 becomes "a7", and 32 bytes give 64 lower-case digits without
    // separators, the form in which peers_ is searched.
    for (unsigned char byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

CertificateStore::CertificateStore() {
    log::Log("GenerateLocalX509Cert2");
    certificate_.reset(X509_new());
    key_ = MakeServerKey();
    // Without a key, or with a certificate left unsigned, there is no
    // identity: no fingerprint is given out and every handshake fails.
    if (key_ == nullptr || certificate_ == nullptr || GenerateX509Cert(key_.get(), certificate_.get()) != 0)
        certificate_.reset();
}

CertificateStore::~CertificateStore() = default;

X509* CertificateStore::Certificate() const {
    std::lock_guard lock(identityLock_);
    return certificate_.get();
}

EVP_PKEY* CertificateStore::Key() const {
    std::lock_guard lock(identityLock_);
    return key_.get();
}

// Both pointers come from one hold of the lock; separate Certificate and Key calls could straddle
// a Replace and return halves of different pairs.
std::pair<X509*, EVP_PKEY*> CertificateStore::Identity() const {
    std::lock_guard lock(identityLock_);
    return {certificate_.get(), key_.get()};
}

bool CertificateStore::Replace(KeyPtr key, X509Ptr certificate) {
    if (key == nullptr || certificate == nullptr || X509_check_private_key(certificate.get(), key.get()) != 1)
        return false;
    std::lock_guard lock(identityLock_);
    // Installing the current pair again succeeds without a change, so repeats do not grow
    // replaced_. A set certificate_ implies a set key_, so only the certificate is tested for
    // null.
    if (certificate_ != nullptr && X509_cmp(certificate_.get(), certificate.get()) == 0 &&
        EVP_PKEY_eq(key_.get(), key.get()) == 1)
        return true;
    // The old pair is kept, not freed, since callers may still hold raw pointers from Certificate,
    // Key or Identity.
    replaced_.emplace_back(std::move(key_), std::move(certificate_));
    key_ = std::move(key);
    certificate_ = std::move(certificate);
    return true;
}

int32_t CertificateStore::GetCertFp(char* buffer, int32_t size) const {
    std::string fp = CalculateX509CustomFingerprint(Certificate());
    log::Log("GetLocalX509CertFingerprint2, fp" + fp);
    if (fp.empty()) return 22;
    // The text needs 65 bytes, 64 digits and the null: a size of 64 returns 23 and leaves an empty
    // string.
    if (buffer == nullptr || size < int32_t(fp.size() + 1)) {
        if (buffer != nullptr && size > 0) buffer[0] = '\0';
        return 23;
    }
    fp.copy(buffer, fp.size());
    buffer[fp.size()] = '\0';
    return 0;
}

bool CertificateStore::SetPeerCertFingerprint(const char* text) {
    std::optional<std::string> fingerprint = NormalFingerprint(text);
    if (!fingerprint) {
        log::Log(std::string("set peer fp refused, not a SHA-256 fingerprint:") + text);
        return false;
    }
    std::lock_guard lock(lock_);
    peers_.insert(*fingerprint);
    log::Log(std::string("set peer fp:") + text);
    return true;
}

bool CertificateStore::VerifyPeerCertFingerprint(SSL* session) const {
    X509Ptr peer(SSL_get1_peer_certificate(session));
    if (peer == nullptr) {
        log::Log("not found peer certificate");
        return false;
    }
    std::string fp = CalculateX509CustomFingerprint(peer.get());
    log::Log("calculate peer fp:" + fp);
    peer.reset();
    bool found = false;
    // An empty fingerprint means the calculation failed and counts as no match. The lock covers
    // just the lookup, not the hashing or logging.
    if (!fp.empty()) {
        std::lock_guard lock(lock_);
        found = peers_.count(fp) != 0;
    }
    log::Log(found ? "fp is equal" : "fp not equal");
    return found;
}

}  // namespace vantry::security
