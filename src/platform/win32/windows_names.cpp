/*
 * Decides whether a client's UTF-8 name can stand for an ordinary entry of a Windows folder.
 * IsPlainEntryName first rejects forbidden characters and endings, then asks the device-name test,
 * which compares without regard to ASCII case. Nothing here touches the file system.
 */
#include "platform/win32/windows_names.h"

#include <array>

namespace vantry::platform::win32 {

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// The second text must already be in capitals, as only the first is folded.
bool EqualsUpper(std::string_view text, std::string_view upper) {
    if (text.size() != upper.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (Upper(text[i]) != upper[i]) return false;
    return true;
}

bool IsReservedDeviceName(std::string_view name) {
    // The device is named by the part before the first dot, blanks before it ignored.
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (std::string_view device : kPlain)
        if (EqualsUpper(stem, device)) return true;
    // The length test keeps plain "COM" and "LPT" out; they name no device without a number.
    if (stem.size() < 4 || !(EqualsUpper(stem.substr(0, 3), "COM") || EqualsUpper(stem.substr(0, 3), "LPT")))
        return false;
    std::string_view number = stem.substr(3);
    // 1 to 9, and the superscript digits 1 to 3 that Windows also reads as port numbers.
    if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
    // These are two UTF-8 bytes each, so "COM10" also gets here, matches none and stays allowed.
    return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

bool IsPlainEntryName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Read as unsigned, since with a signed char the bytes of non-ASCII letters would be negative
    // and fail the control-character test.
    for (unsigned char c : name) {
        if (c < 0x20) return false;
        switch (c) {
            case ':': case '*': case '?': case '"': case '<': case '>': case '|': case '\\': case '/':
                return false;
            default:
                break;
        }
    }
    if (name.back() == '.' || name.back() == ' ') return false;
    return !IsReservedDeviceName(name);
}

}  // namespace vantry::platform::win32
