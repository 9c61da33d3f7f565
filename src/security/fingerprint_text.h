// The one form of a SHA-256 certificate fingerprint the library stores and
// compares: 64 lower-case hex digits. Hosts hand it in either case, and
// often as openssl x509 -fingerprint prints it (AB:CD:...); both are the
// same fingerprint. Also compiled into the host program, so that it checks
// a fingerprint before it has loaded the library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantry::security {

// 64 hex digits in either case, bare or with a colon between every pair
// (95 characters): the lower-case bare form. Anything else (other lengths,
// blanks, a colon missing or out of place, other characters): none.
std::optional<std::string> NormalFingerprint(std::string_view text);

}  // namespace vantry::security
