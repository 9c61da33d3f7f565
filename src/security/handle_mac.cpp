/*
 * Computes a 64-bit keyed check value over a byte string. The constructor leaves either a fully
 * keyed context or a null one, and Tag answers null with 0. Tag feeds data only to its own
 * duplicate, so the shared context stays as keyed.
 */
#include "security/handle_mac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

namespace vantry::security {

struct HandleMac::Keyed {
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* context = nullptr;  // keyed once; copied for each value
    ~Keyed() {
        EVP_MAC_CTX_free(context);
        EVP_MAC_free(mac);
    }
};

HandleMac::HandleMac(const HandleSecret& secret) : keyed_(std::make_unique<Keyed>()) {
    keyed_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (keyed_->mac != nullptr) keyed_->context = EVP_MAC_CTX_new(keyed_->mac);
    // Also catches a failed fetch, since context is then still null.
    if (keyed_->context == nullptr) return;
    char digest[] = "SHA256";
    const OSSL_PARAM parameters[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
    if (EVP_MAC_init(keyed_->context, secret.data(), secret.size(), parameters) != 1) {
        // A context that took no key is dropped, so Tag sees null.
        EVP_MAC_CTX_free(keyed_->context);
        keyed_->context = nullptr;
    }
}

HandleMac::~HandleMac() = default;

uint64_t HandleMac::Tag(const uint8_t* data, size_t length) const {
    if (keyed_->context == nullptr) return 0;
    EVP_MAC_CTX* copy = EVP_MAC_CTX_dup(keyed_->context);
    if (copy == nullptr) return 0;
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t outLength = 0;
    const bool ok = EVP_MAC_update(copy, data, length) == 1 && EVP_MAC_final(copy, out, &outLength, sizeof out) == 1 &&
                    outLength >= 8;
    EVP_MAC_CTX_free(copy);
    if (!ok) return 0;
    uint64_t tag = 0;
    // out[0] becomes the lowest byte on any host: 01 02 and six zeros give 0x0201.
    for (size_t i = 0; i < 8; ++i) tag |= uint64_t(out[i]) << (8 * i);
    return tag;
}

}  // namespace vantry::security
