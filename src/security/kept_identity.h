// The server's key and certificate kept across loads, for clients that hold
// the certificate as their trust anchor (Linux's tlshd) instead of pinning a
// fingerprint for one load. Two files in a folder the user alone may read:
// server.key (the RSA key, PEM, mode 0600) and server.crt (the certificate,
// PEM). Each is written whole under a temporary name, flushed and renamed
// into place, so a crash leaves the old file or the new one, never half of
// one. The key is what lasts; the certificate is made again with it when the
// names it must carry change, when it is damaged or not of the key, and when
// it runs out within 30 days.
#pragma once

#include <string>

#include "security/certificate_store.h"
#include "security/subject_names.h"

namespace vantry::security {

inline constexpr const char* kKeptKeyFile = "server.key";
inline constexpr const char* kKeptCertificateFile = "server.crt";

struct KeptIdentity {
    KeyPtr key;
    X509Ptr certificate;
};

// The pair in folder (a path ending in the separator), made and written
// there when missing. A key file that cannot be read as an RSA key of at
// least 2048 bits is renamed aside with the certificate (to
// <name>.set-aside-<milliseconds>, one log line) and a new key made. A pair
// that cannot be written is still given, for this load only (logged). Both
// null when no key can be made.
KeptIdentity KeepIdentity(const std::string& folder, const SubjectNames& names);

}  // namespace vantry::security
