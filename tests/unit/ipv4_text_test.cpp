// The dotted-quad parser decides what a listener binds to, so it must refuse
// every text that is not exactly four parts of 0 to 255.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/sockets.h"

namespace vantry::platform {
namespace {

TEST(Ipv4Text, ParsesExactlyFourDecimalPartsAndWritesThemBack) {
    struct Case {
        const char* text;
        bool parses;
    } cases[] = {
        {"127.0.0.1", true},       {"0.0.0.0", true},     {"255.255.255.255", true}, {"192.168.10.200", true},
        {"256.0.0.1", false},      {"1.2.3", false},      {"1.2.3.4.5", false},      {"1.2.3.", false},
        {".1.2.3", false},         {"1..2.3", false},     {"01.2.3.4", false},       {"1.2.3.4 ", false},
        {" 1.2.3.4", false},       {"+1.2.3.4", false},   {"0x7f.0.0.1", false},     {"1.2.3.0004", false},
        {"localhost", false},      {"", false},           {"1.2.3.4\n", false},      {"9999999999.0.0.1", false},
    };
    // A text that parses must also be written back unchanged. That works because other spellings
    // of the same number, such as "01" or "0004", are refused.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The marker value shows whether a refused text wrote to the output, even when its first
        // parts were valid, as in "1.2.3.4.5".
        uint32_t address = 0xDEADBEEF;
        EXPECT_EQ(ParseDottedIpv4(c.text, &address), c.parses);
        if (c.parses) {
            EXPECT_EQ(DottedIpv4(address), c.text);
        } else {
            EXPECT_EQ(address, 0xDEADBEEFu) << "a refused text leaves the address alone";
        }
    }
    uint32_t address = 0;
    EXPECT_FALSE(ParseDottedIpv4(nullptr, &address));
}

TEST(Ipv4Text, NetworkOrderPutsTheMostSignificantByteFirstInMemory) {
    uint32_t address = 0;
    ASSERT_TRUE(ParseDottedIpv4("10.20.30.40", &address));
    uint8_t bytes[4];
    // Copying the bytes out shows the order in memory, whatever the byte order of the machine.
    // Here 10 must come first and 40 last.
    std::memcpy(bytes, &address, sizeof bytes);
    EXPECT_EQ(bytes[0], 10);
    EXPECT_EQ(bytes[3], 40);

    // On a little-endian machine the converted value is the number 0x3412, which lies in memory as
    // 12 34; converting back has to give 0x1234 again.
    const uint16_t port = HostToNetwork16(0x1234);
    uint8_t portBytes[2];
    std::memcpy(portBytes, &port, sizeof portBytes);
    EXPECT_EQ(portBytes[0], 0x12);
    EXPECT_EQ(portBytes[1], 0x34);
    EXPECT_EQ(NetworkToHost16(port), 0x1234);
}

}  // namespace
}  // namespace vantry::platform
