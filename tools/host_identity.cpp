/*
 * Makes an RSA key and a certificate signed with that same key, all in memory, and turns a
 * certificate into its fingerprint text. Make fills one HostIdentity in steps and returns it only
 * once key, certificate and fingerprint are all there, so no caller sees a half-built one.
 */
#include "host_identity.h"

#include <openssl/rsa.h>

namespace vantry::host {

namespace {
constexpr unsigned kKeyBits = 2048;
// The certificate is used for the start-up queries only; the server checks
// its fingerprint, not its dates.
constexpr long kValiditySeconds = 24L * 60 * 60;
}  // namespace

std::string CertificateFingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1 || length != 32)
        return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits go first, so the byte 0xAF becomes "af".
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

std::optional<HostIdentity> HostIdentity::Make() {
    HostIdentity identity;
    identity.key_.reset(EVP_RSA_gen(kKeyBits));
    identity.certificate_.reset(X509_new());
    X509* certificate = identity.certificate_.get();
    if (!identity.key_ || certificate == nullptr) return std::nullopt;
    // This points into the certificate, which keeps ownership: an entry added to it changes the
    // subject directly, and it must not be freed.
    X509_NAME* name = X509_get_subject_name(certificate);
    const auto* commonName = reinterpret_cast<const unsigned char*>("vantry-host");
    // The chain stops at the first failure, and its order matters: the issuer is a copy of the
    // subject, so the CN goes in before it, and the signature covers every other field, so it
    // comes last.
    bool built = X509_set_version(certificate, X509_VERSION_3) == 1 &&
                 ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1) == 1 &&
                 X509_gmtime_adj(X509_getm_notBefore(certificate), -60) != nullptr &&
                 X509_gmtime_adj(X509_getm_notAfter(certificate), kValiditySeconds) != nullptr &&
                 X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, commonName, -1, -1, 0) == 1 &&
                 X509_set_issuer_name(certificate, name) == 1 &&
                 X509_set_pubkey(certificate, identity.key_.get()) == 1 &&
                 X509_sign(certificate, identity.key_.get(), EVP_sha256()) > 0;
    if (!built) return std::nullopt;
    identity.fingerprint_ = CertificateFingerprint(certificate);
    if (identity.fingerprint_.empty()) return std::nullopt;
    return identity;
}

}  // namespace vantry::host
