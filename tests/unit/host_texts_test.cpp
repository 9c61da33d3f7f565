#include <gtest/gtest.h>

#include "host/events.h"
#include "host/result_codes.h"

namespace {
using namespace vantry::host;

TEST(ResultCodes, EveryCodeHasItsTextAndUnknownCodesAnEmptyOne) {
    ResultCodeTable table;
    struct Case { uint32_t code; const char* text; };
    for (Case c : {Case{0, "Success"}, Case{1, "[Init]Call WSAStartup failed"},
                   Case{6, "[Start]start_dll quit except"}, Case{15, "[Share]Parameter(strSharePath) value already exist in shared paths"},
                   Case{21, "[Unshare]Parameter(strSharePath) not exist in shared paths"},
                   Case{23, "[GetCertFp]Copy finger-print failed"}, Case{24, ""}, Case{1000, ""},
                   Case{4294967295u, ""}}) {
        EXPECT_STREQ(table.Text(c.code), c.text) << c.code;
    }
    for (uint32_t code = 0; code < 24; ++code) EXPECT_STRNE(table.Text(code), "") << code;
    EXPECT_EQ(table.Text(7), table.Text(7)) << "the same pointer every time";
}

TEST(Events, TextsAreFormattedExactly) {
    EXPECT_EQ(ConnectEventText("10.1.2.3", 40001), R"({ "type" : "Connect" , "ip" : "10.1.2.3" , "port" : "40001" })");
    EXPECT_EQ(MountEventText("10.1.2.3", "\\share", MountKind::kMount),
              R"({ "type" : "Mount" , "ip" : "10.1.2.3" , "point" : "\share" })");
    EXPECT_EQ(MountEventText("10.1.2.3", "\\share", MountKind::kUmount),
              R"({ "type" : "Umount" , "ip" : "10.1.2.3" , "point" : "\share"  })");
}

TEST(Events, LongMountPointsAreSentWhole) {
    std::string point(2000, 'x');
    std::string text = MountEventText("1.2.3.4", point.c_str(), MountKind::kMount);
    EXPECT_GT(text.size(), 519u);
    EXPECT_EQ(text.substr(text.size() - 3), "\" }");
    EXPECT_NE(text.find(point), std::string::npos);
}

}  // namespace
