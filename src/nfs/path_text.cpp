/*
 * Converts path texts between UTF-8 and UTF-16 and splits them at the last separator. Both
 * conversions first cut the input to its measured part, then go through it character by character
 * and give up at the first invalid one, so a caller gets the whole text or nothing. The functions
 * share no state. The splitters may search bytes, because in valid UTF-8 a '\' byte is never part
 * of a longer character.
 */
#include "nfs/path_text.h"

#include <algorithm>

#include <cstdint>

namespace vantry::nfs {

namespace {

// Gives a view into the caller's text, not a copy. The size is tested before the unit is read, so
// the text needs no terminator.
template <typename Char>
std::basic_string_view<Char> Measured(std::basic_string_view<Char> text) {
    size_t length = 0;
    while (length < text.size() && length < kTextMeasureLimit && text[length] != Char(0)) {
        ++length;
    }
    return text.substr(0, length);
}

bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Decodes one character at text[*pos]; false for a malformed, overlong,
// surrogate or out-of-range sequence.
bool DecodeUtf8(std::string_view text, size_t* pos, char32_t* out) {
    // The caller must keep *pos inside the text; *pos moves only on success.
    const auto lead = static_cast<uint8_t>(text[*pos]);
    size_t extra = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        *out = lead;
        ++*pos;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, value = lead & 0x07, minimum = 0x10000;
    } else {
        // A continuation byte in first place, or a lead of 0xF8 and above.
        return false;
    }
    // With a three-byte lead and two bytes left, 2 <= 2 refuses the cut character before the loop
    // could read past the end.
    if (text.size() - *pos <= extra) return false;
    for (size_t i = 1; i <= extra; ++i) {
        const auto byte = static_cast<uint8_t>(text[*pos + i]);
        if (!IsContinuation(byte)) return false;
        value = (value << 6) | (byte & 0x3F);
    }
    // The minimum refuses longer spellings of small values: C1 9C would decode to 0x5C, a second
    // way to write the separator.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    *out = value;
    *pos += extra + 1;
    return true;
}

// Checks neither range nor surrogates; WideToUtf8 passes only values it has already sorted out.
void AppendUtf8(char32_t value, std::string* out) {
    if (value < 0x80) {
        out->push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (value >> 6)));
        out->push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (value >> 12)));
        out->push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (value >> 18)));
        out->push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Hands each UTF-16 unit of a measured UTF-8 text to emit; false when the
// text is empty or not valid UTF-8.
template <typename Emit>
bool DecodeToWide(std::string_view text, Emit emit) {
    const std::string_view measured = Measured(text);
    if (measured.empty()) return false;
    for (size_t pos = 0; pos < measured.size();) {
        char32_t value = 0;
        // Units of earlier characters are already emitted when this fails, so the caller must
        // discard them, as Utf8ToWide does.
        if (!DecodeUtf8(measured, &pos, &value)) return false;
        if (value < 0x10000) {
            emit(static_cast<char16_t>(value));
        } else {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            value -= 0x10000;
            emit(static_cast<char16_t>(0xD800 | (value >> 10)));
            emit(static_cast<char16_t>(0xDC00 | (value & 0x3FF)));
        }
    }
    return true;
}

}  // namespace

std::optional<std::u16string> Utf8ToWide(std::string_view text) {
    std::u16string wide;
    // UTF-8 never has fewer bytes than its UTF-16 form has units, so this is enough.
    wide.reserve(std::min<size_t>(text.size(), kTextMeasureLimit));
    if (!DecodeToWide(text, [&wide](char16_t unit) { wide.push_back(unit); })) return std::nullopt;
    return wide;
}

std::optional<std::string> WideToUtf8(std::u16string_view text) {
    const std::u16string_view measured = Measured(text);
    if (measured.empty()) return std::nullopt;
    std::string utf8;
    // Three bytes per unit is the most needed: a surrogate pair takes four for two units.
    utf8.reserve(measured.size() * 3);
    for (size_t pos = 0; pos < measured.size(); ++pos) {
        const char16_t unit = measured[pos];
        if (IsHighSurrogate(unit)) {
            if (pos + 1 >= measured.size() || !IsLowSurrogate(measured[pos + 1])) return std::nullopt;
            const char32_t value = 0x10000 + ((char32_t(unit) - 0xD800) << 10) +
                                   (char32_t(measured[pos + 1]) - 0xDC00);
            AppendUtf8(value, &utf8);
            // Steps over the low half, which the next round would otherwise refuse as unpaired.
            ++pos;
        } else if (IsLowSurrogate(unit)) {
            return std::nullopt;
        } else {
            AppendUtf8(unit, &utf8);
        }
    }
    return utf8;
}

std::string WideToUtf8Limited(std::u16string_view wide) {
    std::optional<std::string> utf8 = WideToUtf8(wide);
    // 510 bytes pass, 511 do not.
    if (!utf8 || utf8->size() + 1 >= kPathBufferUnits) return {};
    return std::move(*utf8);
}

// A text whose only separator comes first gives "" too, like one without any.
std::string ParentPart(std::string_view path) {
    const size_t separator = path.rfind(kPathSeparator);
    return separator == std::string_view::npos ? std::string() : std::string(path.substr(0, separator));
}

// After a trailing separator the result is empty: "a\b\" gives "", and its ParentPart is "a\b".
std::string LastComponent(std::string_view path) {
    const size_t separator = path.rfind(kPathSeparator);
    return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

}  // namespace vantry::nfs
