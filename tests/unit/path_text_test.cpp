/*
 * Checks text conversion between UTF-8 and UTF-16 and the splitting of backslash paths, using
 * tables of inputs with expected results. The two strict converters give no value for empty or
 * malformed text, stop at the first NUL and read at most 4096 units of input. The limited
 * converter reports failure with an empty string instead.
 */
#include "nfs/path_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace vantry::nfs;
using namespace std::string_literals;

namespace {

// The two overloads differ in character type alone, so the literal passed picks one: "a" builds
// UTF-8 text and u"a" builds UTF-16 text. Zero times gives empty text.
std::string Repeat(const std::string& piece, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

std::u16string Repeat(const std::u16string& piece, size_t times) {
    std::u16string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// An empty optional in wide means that the conversion must be refused, which differs from a
// conversion that yields text.
struct Utf8Case {
    const char* label;
    std::string utf8;
    std::optional<std::u16string> wide;
};

}  // namespace

// Inputs with an inner NUL carry the s suffix, since a plain literal would end at the NUL when it
// becomes a string. The last row has 4095 + 2 = 4097 bytes, so the measure ends between the two
// bytes of one character and the whole text is refused, while 4097 plain letters are just
// shortened to 4096.
TEST(PathText, Utf8ToWideConvertsStrictlyWithinTheMeasure) {
    const Utf8Case cases[] = {
        {"ascii", "abc", u"abc"},
        {"two bytes", "\xC3\xA9", u"\u00E9"},
        {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
        {"four bytes", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"s},
        {"empty", "", std::nullopt},
        {"ends at nul", "ab\0cd"s, u"ab"},
        {"nul first", "\0ab"s, std::nullopt},
        {"cut sequence", "a\xC3", std::nullopt},
        {"stray continuation", "\x80", std::nullopt},
        {"overlong", "\xC0\xAF", std::nullopt},
        {"encoded surrogate", "\xED\xA0\x80", std::nullopt},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
        {"invalid lead", "\xFF", std::nullopt},
        {"4097 bytes", Repeat("a", 4097), Repeat(u"a", 4096)},
        {"character cut by the measure", Repeat("a", 4095) + "\xC3\xA9", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.label;
    }
}

// The literal for the lone low surrogate is in two pieces because a hex escape takes in every hex
// digit after it, and the letter a is one.
TEST(PathText, WideToUtf8ConvertsStrictlyWithinTheMeasure) {
    const struct {
        const char* label;
        std::u16string wide;
        std::optional<std::string> utf8;
    } cases[] = {
        {"ascii", u"abc", "abc"},
        {"two bytes", u"\u00E9", "\xC3\xA9"},
        {"surrogate pair", u"\xD83D\xDE00"s, "\xF0\x9F\x98\x80"},
        {"empty", u"", std::nullopt},
        {"ends at nul", u"ab\0cd"s, "ab"},
        {"lone high surrogate", u"a\xD83D"s, std::nullopt},
        {"lone low surrogate", u"\xDE00" "a"s, std::nullopt},
        {"4097 units", Repeat(u"a", 4097), Repeat("a", 4096)},
        {"pair cut by the measure", Repeat(u"a", 4095) + u"\xD83D\xDE00"s, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WideToUtf8(c.wide), c.utf8) << c.label;
    }
}

// The longest result is 510 bytes: 255 characters of two bytes fit exactly, and one more letter
// makes 511 and gives an empty string, not a shortened one.
TEST(PathText, Utf8LimitCountsBytesWithTheTerminator) {
    const struct {
        const char* label;
        std::u16string wide;
        std::string utf8;
    } cases[] = {
        {"510 bytes", Repeat(u"a", 510), Repeat("a", 510)},
        {"511 bytes", Repeat(u"a", 511), ""},
        {"255 two-byte characters", Repeat(u"\u00E9", 255), Repeat("\xC3\xA9", 255)},
        {"two-byte characters reaching 511", Repeat(u"\u00E9", 255) + u"a", ""},
        {"lone surrogate", u"\xD800"s, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WideToUtf8Limited(c.wide), c.utf8) << c.label;
    }
}

// A path without a separator is all last component. Bytes of multi-byte UTF-8 characters are 0x80
// or above, so none can be mistaken for a backslash.
TEST(PathText, SplittersCutAtTheLastSeparator) {
    const struct {
        std::string path, parent, last;
    } cases[] = {
        {"a\\b\\c", "a\\b", "c"},
        {"abc", "", "abc"},
        {"\\share", "", "share"},
        {"a\\", "a", ""},
        {"", "", ""},
        {"\xC3\xA9\\\xC3\xBC", "\xC3\xA9", "\xC3\xBC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParentPart(c.path), c.parent) << c.path;
        EXPECT_EQ(LastComponent(c.path), c.last) << c.path;
    }
}
