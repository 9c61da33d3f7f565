/*
 * Converts between SubjectNames and a certificate's subjectAltName extension, and checks the
 * syntax of DNS names. AddSubjectNames collects the names in an OpenSSL list and touches the
 * certificate only in its last call, so an unusable name leaves it unchanged. SubjectNamesOf
 * decodes the extension again. Addresses cross as four bytes in network order both ways.
 */
#include "security/subject_names.h"

#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "platform/sockets.h"

namespace vantry::security {

namespace {
// Frees the list with the names in it, so an early return releases what was pushed before.
struct GeneralNamesFree {
    void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>;

// Takes ownership of name: pushed into names, or freed.
bool Push(GENERAL_NAMES* names, GENERAL_NAME* name) {
    // The push returns the new count; 0 or less means the list did not take name, which is then
    // still ours to free.
    if (name != nullptr && sk_GENERAL_NAME_push(names, name) > 0) return true;
    GENERAL_NAME_free(name);
    return false;
}
}  // namespace

bool AddSubjectNames(X509* certificate, const SubjectNames& names) {
    if (names.addresses.empty() && names.dnsNames.empty()) return true;
    GeneralNamesPtr list(sk_GENERAL_NAME_new_null());
    if (list == nullptr) return false;
    for (const std::string& address : names.addresses) {
        uint32_t networkOrder = 0;
        if (!platform::ParseDottedIpv4(address.c_str(), &networkOrder)) return false;
        unsigned char bytes[4];
        std::memcpy(bytes, &networkOrder, sizeof bytes);  // network order: the bytes as the name holds them
        ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
        // Made only when octets exists, so the one null test below covers both.
        GENERAL_NAME* name = octets == nullptr ? nullptr : GENERAL_NAME_new();
        if (name == nullptr || ASN1_OCTET_STRING_set(octets, bytes, sizeof bytes) != 1) {
            GENERAL_NAME_free(name);
            ASN1_OCTET_STRING_free(octets);
            return false;
        }
        // From here name owns octets; freeing both would free octets twice.
        GENERAL_NAME_set0_value(name, GEN_IPADD, octets);
        if (!Push(list.get(), name)) return false;
    }
    for (const std::string& dnsName : names.dnsNames) {
        // Runs first, so the size cast to int below is at most 253.
        if (!IsDnsName(dnsName)) return false;
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        GENERAL_NAME* name = text == nullptr ? nullptr : GENERAL_NAME_new();
        if (name == nullptr || ASN1_STRING_set(text, dnsName.data(), int(dnsName.size())) != 1) {
            ASN1_IA5STRING_free(text);
            GENERAL_NAME_free(name);
            return false;
        }
        GENERAL_NAME_set0_value(name, GEN_DNS, text);
        if (!Push(list.get(), name)) return false;
    }
    // Replaces an extension already there, or adds one; 0 marks it non-critical. The list is
    // encoded, not taken over, and is freed here.
    return X509_add1_ext_i2d(certificate, NID_subject_alt_name, list.get(), 0, X509V3_ADD_REPLACE) == 1;
}

SubjectNames SubjectNamesOf(const X509* certificate) {
    SubjectNames names;
    if (certificate == nullptr) return names;
    GeneralNamesPtr list(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    if (list == nullptr) return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(list.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(list.get(), i);
        int type = 0;
        const void* value = GENERAL_NAME_get0_value(name, &type);
        const ASN1_STRING* text = static_cast<const ASN1_STRING*>(value);
        const unsigned char* bytes = ASN1_STRING_get0_data(text);
        const int length = ASN1_STRING_length(text);
        // An IPv6 entry has 16 bytes and is passed over.
        if (type == GEN_IPADD && length == 4) {
            uint32_t networkOrder = 0;
            std::memcpy(&networkOrder, bytes, sizeof networkOrder);
            names.addresses.push_back(platform::DottedIpv4(networkOrder));
        } else if (type == GEN_DNS && length >= 0) {
            // Copied by length, so a NUL inside the name is kept and cannot make it equal a
            // shorter one.
            names.dnsNames.emplace_back(reinterpret_cast<const char*>(bytes), size_t(length));
        }
    }
    return names;
}

bool IsDnsName(const std::string& text) {
    if (text.empty() || text.size() > 253) return false;
    size_t labelStart = 0;
    // Runs one step past the last character, so the end closes the last label as a dot does:
    // "a.bc" is checked at i = 1 and i = 4.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '.') {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (!std::isalnum(c) && c != '-') return false;
            continue;
        }
        const size_t length = i - labelStart;
        // The zero test comes first and keeps both index reads inside the label. "a." fails at i =
        // 2, where labelStart is also 2.
        if (length == 0 || length > 63 || text[labelStart] == '-' || text[i - 1] == '-') return false;
        labelStart = i + 1;
    }
    return true;
}

}  // namespace vantry::security
