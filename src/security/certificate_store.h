// The library's identity and the peers it allows. At load a fresh RSA key
// and a self-signed certificate are made in memory only; the host reads the
// certificate's fingerprint and names the fingerprints of the peers it
// allows. The key is never logged or exported; it is written nowhere unless
// the host asks for it to be kept (kept_identity.h), which replaces the
// load's pair at Init.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "security/subject_names.h"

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

// How long a named certificate is valid: a client that checks the dates
// (tlshd does) would refuse every mount once it ran out, and trust in it
// rests on the client holding this very certificate, never on its age.
inline constexpr int kNamedCertificateDays = 3650;

// A certificate a client can hold as its own trust anchor: version 3, a
// random 64-bit serial, the subject and issuer of GenerateX509Cert, valid
// from a day before now (for a client whose clock is behind) for
// kNamedCertificateDays, with names in its subjectAltName, signed with
// SHA-256 by key. Null when a name is unusable or signing fails.
X509Ptr MakeNamedCertificate(EVP_PKEY* key, const SubjectNames& names);

// A fresh RSA 2048 key; null when OpenSSL cannot make one.
KeyPtr MakeServerKey();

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

    // For the TLS contexts; null when generation failed. A pointer handed
    // out stays valid until the store goes, also after a Replace: a
    // connection being set up may hold it a moment longer.
    X509* Certificate() const;
    EVP_PKEY* Key() const;
    // Both under one lock: a pair that belongs together also while a Replace
    // runs (two calls above could straddle it and give a certificate with
    // the key of another).
    std::pair<X509*, EVP_PKEY*> Identity() const;

    // From now on key and certificate are the identity: connections set up
    // later use them. False, and nothing changed, when either is null or the
    // certificate is not of the key. A certificate equal to the one in use
    // changes nothing (true), so the pairs kept for old pointers grow only
    // with real changes.
    bool Replace(KeyPtr key, X509Ptr certificate);

private:
    mutable std::mutex lock_;  // guards peers_ only
    std::set<std::string> peers_;
    mutable std::mutex identityLock_;  // guards the three below
    KeyPtr key_;
    X509Ptr certificate_;
    std::vector<std::pair<KeyPtr, X509Ptr>> replaced_;  // see Certificate()
};

}  // namespace vantry::security
