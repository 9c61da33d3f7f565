// The JSON event texts sent to the host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantry::host {

enum class MountKind { kUmount = 0, kMount = 1 };

// The text as the content of a JSON string: '"' and '\' escaped, control
// characters as \u00XX, and each byte that is not part of well-formed UTF-8
// as \ufffd (the replacement character), so every event parses as JSON.
std::string JsonStringContent(std::string_view text);

// port in host byte order.
std::string ConnectEventText(const std::string& address, uint32_t port);
// A call sent in clear while TLS is on (callerUnverified) says so in a last
// field, "verified" : "no"; the texts of every other call stay as they were.
std::string MountEventText(const char* address, const char* point, MountKind kind, bool callerUnverified = false);

// What the listeners took: the PORTMAP listener's address and the three ports.
struct ServingPorts {
    std::string address;
    uint32_t portmap = 0, nfs = 0, mount = 0;
};
std::string ServingEventText(const ServingPorts& ports, bool tls);
std::string StoppedEventText();

}  // namespace vantry::host
