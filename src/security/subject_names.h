// The names a server certificate carries in its subjectAltName, which a
// client that checks the name it connected to (tlshd does) compares with:
// IPv4 addresses and DNS names.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

namespace vantry::security {

struct SubjectNames {
    std::vector<std::string> addresses;  // dotted IPv4
    std::vector<std::string> dnsNames;
    bool operator==(const SubjectNames&) const = default;
};

// Adds a subjectAltName extension of names to the certificate (none when
// names is empty). False when an address is no dotted IPv4 or OpenSSL fails.
bool AddSubjectNames(X509* certificate, const SubjectNames& names);

// The IPv4 addresses and DNS names of the certificate's subjectAltName, in
// its order; other kinds of name are left out.
SubjectNames SubjectNamesOf(const X509* certificate);

// Whether a text can stand as a DNS name: labels of letters, digits and
// hyphens, none empty, longer than 63 or starting or ending with a hyphen,
// at most 253 characters in all.
bool IsDnsName(const std::string& text);

}  // namespace vantry::security
