// The library's identity and the peers it allows. At load a fresh RSA key
// and a self-signed certificate are made in memory only; the host reads the
// certificate's fingerprint and names the fingerprints of the peers it
// allows. The key never leaves this object: it is not logged, written or
// exported, and it is freed when the store goes at unload.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace vantry::security {

struct OpenSslFree {
    void operator()(X509* certificate) const;
    void operator()(EVP_PKEY* key) const;
};
using X509Ptr = std::unique_ptr<X509, OpenSslFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;

// Fills certificate from key: serial 1, valid from now for 365 days,
// subject and issuer C=CN, O=Nadrix, CN=Nadrix, OU=DC, signed with SHA-256.
// 0, or 1 when signing fails.
int GenerateX509Cert(EVP_PKEY* key, X509* certificate);

// SHA-256 of the certificate's DER form as 64 lower-case hexadecimal
// characters; empty when it cannot be computed (or the DER form exceeds
// 4096 bytes).
std::string CalculateX509CustomFingerprint(const X509* certificate);

class CertificateStore {
public:
    // Generates the key and the certificate.
    CertificateStore();
    ~CertificateStore();
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;

    // The export GetCertFp: 0, 22 (no fingerprint) or 23 (buffer null or
    // smaller than 65 bytes; nothing copied).
    int32_t GetCertFp(char* buffer, int32_t size) const;
    // Allows the peer with this fingerprint (64 hex digits in either case,
    // bare or with colons between the pairs; see NormalFingerprint). False,
    // and nothing stored, for any other text: it could never match.
    bool SetPeerCertFingerprint(const char* text);
    // After a handshake: whether the peer presented a certificate whose
    // fingerprint is allowed.
    bool VerifyPeerCertFingerprint(SSL* session) const;

    // For the TLS contexts; null when generation failed.
    X509* Certificate() const { return certificate_.get(); }
    EVP_PKEY* Key() const { return key_.get(); }

private:
    mutable std::mutex lock_;  // guards peers_ only
    std::set<std::string> peers_;
    KeyPtr key_;
    X509Ptr certificate_;
};

}  // namespace vantry::security
