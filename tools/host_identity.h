// The host program's own TLS client identity: an RSA key and a self-signed
// certificate made in memory at start, so that the program can ask the
// server's PORTMAP through TLS like any allowed client. The key is never
// written, printed or handed out; it goes with the object.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

namespace vantry::host {

class HostIdentity {
public:
    // A fresh key and certificate; none when OpenSSL cannot make them.
    static std::optional<HostIdentity> Make();

    X509* Certificate() const { return certificate_.get(); }
    EVP_PKEY* Key() const { return key_.get(); }
    // SHA-256 of the certificate's DER form, 64 lower-case hex digits (the
    // form SetPeerCertFp and GetCertFp use).
    const std::string& Fingerprint() const { return fingerprint_; }

private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    struct CertificateFree {
        void operator()(X509* certificate) const { X509_free(certificate); }
    };
    std::unique_ptr<EVP_PKEY, KeyFree> key_;
    std::unique_ptr<X509, CertificateFree> certificate_;
    std::string fingerprint_;
};

// SHA-256 of a certificate's DER form in 64 lower-case hex digits; empty
// when it cannot be computed.
std::string CertificateFingerprint(X509* certificate);

}  // namespace vantry::host
