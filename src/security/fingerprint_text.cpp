/*
 * Settles the form by length alone, then walks the text once, checking colons and collecting the
 * digits in lower case.
 */
#include "security/fingerprint_text.h"

namespace vantry::security {

namespace {
constexpr size_t kDigits = 64;
// 32 pairs have 31 gaps: 64 + 31 = 95.
constexpr size_t kColonForm = kDigits + kDigits / 2 - 1;

std::optional<char> LowerHexDigit(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) return c;
    if (c >= 'A' && c <= 'F') return char(c - 'A' + 'a');
    return std::nullopt;
}
}  // namespace

std::optional<std::string> NormalFingerprint(std::string_view text) {
    const bool colons = text.size() == kColonForm;
    if (!colons && text.size() != kDigits) return std::nullopt;
    std::string digits;
    digits.reserve(kDigits);
    for (size_t i = 0; i < text.size(); ++i) {
        // Colons fall at 2, 5 and so on to 92, so a text that passes yields exactly 64 digits.
        if (colons && i % 3 == 2) {
            if (text[i] != ':') return std::nullopt;
            continue;
        }
        std::optional<char> digit = LowerHexDigit(text[i]);
        if (!digit) return std::nullopt;
        digits += *digit;
    }
    return digits;
}

}  // namespace vantry::security
