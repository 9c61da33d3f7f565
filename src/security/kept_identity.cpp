#include "security/kept_identity.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <optional>

#include "log/log.h"
#include "platform/environment.h"
#include "platform/native_files.h"

namespace vantry::security {

namespace {
constexpr size_t kMaxPemBytes = 64 * 1024;  // an RSA key of 16384 bits in PEM is under 13 KiB
constexpr int kMinKeyBits = 2048;
constexpr int kRenewDays = 30;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Reads from text, which must outlive it: the BIO does not copy.
BioPtr ReadingBio(const std::optional<std::string>& text) {
    if (!text || text->empty()) return nullptr;
    return BioPtr(BIO_new_mem_buf(text->data(), int(text->size())));
}

KeyPtr ReadKey(const std::string& path) {
    const std::optional<std::string> text = platform::ReadSmallNativeFile(path, kMaxPemBytes);
    BioPtr bio = ReadingBio(text);
    if (bio == nullptr) return nullptr;
    // No password callback: a key file asking for one is no key of ours.
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
    if (key == nullptr || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) < kMinKeyBits)
        return nullptr;
    return key;
}

X509Ptr ReadCertificate(const std::string& path) {
    const std::optional<std::string> text = platform::ReadSmallNativeFile(path, kMaxPemBytes);
    BioPtr bio = ReadingBio(text);
    if (bio == nullptr) return nullptr;
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
}

template <typename Write>
std::string Pem(Write write) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (bio == nullptr || write(bio.get()) != 1) return std::string();
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, size_t(length)) : std::string();
}

// Usable as it stands: of the key, naming exactly names, valid now and for
// the next kRenewDays.
bool StillFits(const X509* certificate, EVP_PKEY* key, const SubjectNames& names) {
    if (certificate == nullptr || X509_check_private_key(certificate, key) != 1) return false;
    if (SubjectNamesOf(certificate) != names) return false;
    time_t now = std::time(nullptr);
    time_t renewAt = now + time_t(kRenewDays) * 24 * 3600;
    return X509_cmp_time(X509_get0_notBefore(certificate), &now) < 0 &&
           X509_cmp_time(X509_get0_notAfter(certificate), &renewAt) > 0;
}

// Moves both files out of the way, so the next load does not meet them again.
void SetAside(const std::string& folder) {
    const std::string stamp = ".set-aside-" + std::to_string(platform::SystemTimeMilliseconds());
    std::string moved;
    for (const char* name : {kKeptKeyFile, kKeptCertificateFile}) {
        const std::string path = folder + name;
        if (platform::NativePathExists(path) && platform::RenameNativeFile(path, path + stamp))
            moved += (moved.empty() ? "" : ", ") + path + stamp;
    }
    log::Log("kept server key unreadable, set aside as: " + (moved.empty() ? std::string("(nothing moved)") : moved) +
             "; a new key is made");
}
}  // namespace

KeptIdentity KeepIdentity(const std::string& folder, const SubjectNames& names) {
    const std::string keyPath = folder + kKeptKeyFile, certificatePath = folder + kKeptCertificateFile;
    KeptIdentity identity;
    identity.key = ReadKey(keyPath);
    bool keyIsNew = false;
    if (identity.key == nullptr) {
        if (platform::NativePathExists(keyPath) || platform::NativePathExists(certificatePath)) SetAside(folder);
        identity.key = MakeServerKey();
        if (identity.key == nullptr) return {};
        keyIsNew = true;
    }
    if (!keyIsNew) {
        identity.certificate = ReadCertificate(certificatePath);
        if (StillFits(identity.certificate.get(), identity.key.get(), names)) return identity;
    }
    identity.certificate = MakeNamedCertificate(identity.key.get(), names);
    if (identity.certificate == nullptr) return {};
    // The key first: a crash between the two leaves a certificate that is not
    // of the key, which the next load makes again.
    if (keyIsNew) {
        const std::string keyPem = Pem([&](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, identity.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        });
        if (keyPem.empty() || !platform::ReplaceNativeFileDurably(keyPath, keyPem)) {
            log::Log("kept server key not written, path:" + keyPath + "; it lasts for this load only");
            return identity;
        }
    }
    const std::string certificatePem = Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, identity.certificate.get()); });
    if (certificatePem.empty() || !platform::ReplaceNativeFileDurably(certificatePath, certificatePem))
        log::Log("kept server certificate not written, path:" + certificatePath);
    else
        log::Log("kept server certificate made, fp:" + CalculateX509CustomFingerprint(identity.certificate.get()));
    return identity;
}

}  // namespace vantry::security
