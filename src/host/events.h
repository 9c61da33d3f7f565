// The JSON event texts sent to the host.
#pragma once

#include <cstdint>
#include <string>

namespace vantry::host {

enum class MountKind { kUmount = 0, kMount = 1 };

// port in host byte order.
std::string ConnectEventText(const std::string& address, uint32_t port);
std::string MountEventText(const char* address, const char* point, MountKind kind);

}  // namespace vantry::host
