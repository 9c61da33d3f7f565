/*
 * Checks the texts the host gives out: the message for a result code and the event lines for
 * connecting, mounting, unmounting, serving and stopping. The texts come from a ResultCodeTable
 * object or from free functions that return a string, and the tests share no state. Most
 * comparisons are exact, spaces included, so a change of layout fails here even when the JSON
 * still means the same.
 */
#include <gtest/gtest.h>

#include "host/events.h"
#include "host/result_codes.h"
#include "vantryserver.h"

namespace {
using namespace vantry::host;

// Sampled codes are compared with their full text, then a sweep asks only that 0 to 27 have some
// text. Unknown codes such as 29 or 4294967295 must give an empty string, not null, which
// EXPECT_STREQ tells apart.
TEST(ResultCodes, EveryCodeHasItsTextAndUnknownCodesAnEmptyOne) {
    ResultCodeTable table;
    struct Case { uint32_t code; const char* text; };
    for (Case c : {Case{0, "Success"}, Case{1, "[Init]Call WSAStartup failed"},
                   Case{6, "[Start]start_dll quit except"}, Case{15, "[Share]Parameter(strSharePath) value already exist in shared paths"},
                   Case{21, "[Unshare]Parameter(strSharePath) not exist in shared paths"},
                   Case{23, "[GetCertFp]Copy finger-print failed"}, Case{24, "[Stop]VantryServer stop failed"},
                   Case{25, "[Destroy]VantryServer destroy failed"},
                   Case{uint32_t(VANTRY_PEER_FINGERPRINT_INVALID),
                        "[SetPeerCertFp]Parameter(fingerprint) is not a SHA-256 fingerprint: 64 hex digits, bare or "
                        "with a colon between every pair"},
                   Case{uint32_t(VANTRY_SHARE_REAL_PATH_NOT_FOUND),
                        "[Share]Parameter(strFileRealPath) names no existing file or folder"},
                   Case{uint32_t(VANTRY_SHARE_REAL_PATH_IN_STAGING),
                        "[Share]Parameter(strFileRealPath) value is in the staging folder"},
                   Case{29, ""}, Case{1000, ""},
                   Case{4294967295u, ""}}) {
        EXPECT_STREQ(table.Text(c.code), c.text) << c.code;
    }
    for (uint32_t code = 0; code <= 27; ++code) EXPECT_STRNE(table.Text(code), "") << code;
    // EXPECT_EQ on two char pointers compares addresses, so a text rebuilt in a new buffer for
    // each call would fail.
    EXPECT_EQ(table.Text(7), table.Text(7)) << "the same pointer every time";
}

TEST(Events, TextsAreFormattedExactlyWithTheirTextsEscaped) {
    EXPECT_EQ(ConnectEventText("10.1.2.3", 40001), R"({ "type" : "Connect" , "ip" : "10.1.2.3" , "port" : "40001" })");
    // The argument "\\share" is one backslash and a word; the raw string expects two backslashes,
    // as JSON escapes it.
    EXPECT_EQ(MountEventText("10.1.2.3", "\\share", MountKind::kMount),
              R"({ "type" : "Mount" , "ip" : "10.1.2.3" , "point" : "\\share" })");
    // An unmount line ends with two spaces before the brace, a mount line with one, and the
    // expected texts keep that difference.
    EXPECT_EQ(MountEventText("10.1.2.3", "\\share", MountKind::kUmount),
              R"({ "type" : "Umount" , "ip" : "10.1.2.3" , "point" : "\\share"  })");
    // A call in clear while TLS is on says so in a last field.
    EXPECT_EQ(MountEventText("10.1.2.3", "\\share", MountKind::kMount, true),
              R"({ "type" : "Mount" , "ip" : "10.1.2.3" , "point" : "\\share" , "verified" : "no" })");
    EXPECT_EQ(MountEventText("10.1.2.3", "\\share", MountKind::kUmount, true),
              R"({ "type" : "Umount" , "ip" : "10.1.2.3" , "point" : "\\share" , "verified" : "no"  })");
    struct Case { ServingPorts ports; bool tls; const char* text; };
    for (const Case& c : {Case{{"127.0.0.1", 50111, 52049, 51058}, true,
                               R"({ "type" : "Serving" , "ip" : "127.0.0.1" , "portmap" : "50111" , "nfs" : "52049" , )"
                               R"("mount" : "51058" , "tls" : "on" })"},
                          Case{{"0.0.0.0", 111, 65534, 1}, false,
                               R"({ "type" : "Serving" , "ip" : "0.0.0.0" , "portmap" : "111" , "nfs" : "65534" , )"
                               R"("mount" : "1" , "tls" : "off" })"}})
        EXPECT_EQ(ServingEventText(c.ports, c.tls), c.text);
    EXPECT_EQ(StoppedEventText(), R"({ "type" : "Stopped" })");
}

TEST(Events, JsonStringContentEscapesWhatJsonRequires) {
    struct Case { std::string text, escaped; };
    const Case cases[] = {
        {"plain 1.2.3.4", "plain 1.2.3.4"},
        {"\\\\?\\C:\\x", R"(\\\\?\\C:\\x)"},
        {"a\"b", R"(a\"b)"},
        {std::string("\x01\n\t\x1f", 4), R"(\u0001\u000a\u0009\u001f)"},
        {std::string("nul\0in", 6), R"(nul\u0000in)"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},  // kept as it is
        {"bad\xFF", R"(bad\ufffd)"},
        {"cut\xC3", R"(cut\ufffd)"},
        {"\xC0\xAF", R"(\ufffd\ufffd)"},          // overlong "/"
        {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},  // a surrogate
        {"\x7F", "\x7F"},
    };
    for (const Case& c : cases) EXPECT_EQ(JsonStringContent(c.text), c.escaped) << c.text;
}

TEST(Events, LongMountPointsAreSentWhole) {
    std::string point(2000, 'x');
    std::string text = MountEventText("1.2.3.4", point.c_str(), MountKind::kMount);
    EXPECT_GT(text.size(), 519u);
    // The closing quote and brace must still follow the 2000 characters, so a text cut at a fixed
    // length fails.
    EXPECT_EQ(text.substr(text.size() - 3), "\" }");
    EXPECT_NE(text.find(point), std::string::npos);
}

}  // namespace
