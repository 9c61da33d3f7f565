// Byte order and dotted-quad text for IPv4, written once for both back ends:
// they are pure byte work and need no system call.
#include <cstring>
#include <string>

#include "platform/sockets.h"

namespace vantry::platform {

uint16_t HostToNetwork16(uint16_t value) {
    const uint8_t bytes[2] = {uint8_t(value >> 8), uint8_t(value)};
    uint16_t network;
    std::memcpy(&network, bytes, sizeof network);
    return network;
}

uint16_t NetworkToHost16(uint16_t value) {
    uint8_t bytes[2];
    std::memcpy(bytes, &value, sizeof bytes);
    return uint16_t((bytes[0] << 8) | bytes[1]);
}

// Exactly four decimal parts of 0 to 255, no sign, no leading zero, nothing
// else: a text that a system parser would read as octal or hex is refused.
bool ParseDottedIpv4(const char* text, uint32_t* addressNetworkOrder) {
    if (text == nullptr) return false;
    uint8_t bytes[4];
    const char* at = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *at++ != '.') return false;
        if (*at < '0' || *at > '9') return false;
        if (*at == '0' && at[1] >= '0' && at[1] <= '9') return false;
        unsigned value = 0;
        int digits = 0;
        for (; *at >= '0' && *at <= '9'; ++at) {
            if (++digits > 3) return false;
            value = value * 10 + unsigned(*at - '0');
        }
        if (value > 255) return false;
        bytes[part] = uint8_t(value);
    }
    if (*at != '\0') return false;
    std::memcpy(addressNetworkOrder, bytes, sizeof bytes);
    return true;
}

std::string DottedIpv4(uint32_t addressNetworkOrder) {
    uint8_t bytes[4];
    std::memcpy(bytes, &addressNetworkOrder, sizeof bytes);
    std::string text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) text += '.';
        text += std::to_string(bytes[part]);
    }
    return text;
}

}  // namespace vantry::platform
