/*
 * Builds the event texts for the host by plain string concatenation. Addresses and mount points
 * pass through JsonStringContent, which walks them one UTF-8 sequence at a time and escapes what
 * JSON does not allow in a string; type names, field names and port digits go in as they are. The
 * functions share no state, and each returns a string of its own.
 */
#include "host/events.h"

#include <cstdio>

namespace vantry::host {

namespace {

// Length of the well-formed UTF-8 sequence at the start of text, 0 if there is none.
size_t Utf8SequenceLength(std::string_view text) {
    // Reads without a bounds check, so text must hold at least one byte; JsonStringContent's loop
    // condition sees to that.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // The bound is tested before the byte is read, so a sequence cut off by the end of the text
    // counts as malformed.
    auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    // Leads 0x80 to 0xC1 match no branch and end at the final 0: bare continuation bytes, and C0
    // and C1, which could only start overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
        if (lead == 0xED && byte(1) >= 0xA0) return 0;  // a UTF-16 surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
        if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

std::string JsonStringContent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        unsigned char c = static_cast<unsigned char>(text.front());
        size_t length = Utf8SequenceLength(text);
        if (length == 0) {
            out += "\\ufffd";  // a byte that is no UTF-8 cannot stand in a JSON text
            length = 1;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[7];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string ConnectEventText(const std::string& address, uint32_t port) {
    return "{ \"type\" : \"Connect\" , \"ip\" : \"" + JsonStringContent(address) + "\" , \"port\" : \"" +
           std::to_string(port) + "\" }";
}

// Umount's closing brace follows two blanks, Mount's one; hosts match the texts as they are.
std::string MountEventText(const char* address, const char* point, MountKind kind, bool callerUnverified) {
    const char* type = kind == MountKind::kMount ? "Mount" : "Umount";
    // The closing text starts with the quote that ends the last value, which is why the optional
    // verified field leaves its "no" unclosed.
    const char* close = kind == MountKind::kMount ? "\" }" : "\"  }";
    return std::string("{ \"type\" : \"") + type + "\" , \"ip\" : \"" + JsonStringContent(address) +
           "\" , \"point\" : \"" + JsonStringContent(point) + (callerUnverified ? "\" , \"verified\" : \"no" : "") +
           close;
}

std::string ServingEventText(const ServingPorts& ports, bool tls) {
    return "{ \"type\" : \"Serving\" , \"ip\" : \"" + JsonStringContent(ports.address) + "\" , \"portmap\" : \"" +
           std::to_string(ports.portmap) + "\" , \"nfs\" : \"" + std::to_string(ports.nfs) + "\" , \"mount\" : \"" +
           std::to_string(ports.mount) + "\" , \"tls\" : \"" + (tls ? "on" : "off") + "\" }";
}

std::string StoppedEventText() { return "{ \"type\" : \"Stopped\" }"; }

}  // namespace vantry::host
