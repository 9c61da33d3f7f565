#include "host/events.h"

namespace vantry::host {

std::string ConnectEventText(const std::string& address, uint32_t port) {
    return "{ \"type\" : \"Connect\" , \"ip\" : \"" + address + "\" , \"port\" : \"" + std::to_string(port) +
           "\" }";
}

// Umount's closing brace follows two blanks, Mount's one; hosts match the texts as they are.
std::string MountEventText(const char* address, const char* point, MountKind kind) {
    const char* type = kind == MountKind::kMount ? "Mount" : "Umount";
    const char* close = kind == MountKind::kMount ? "\" }" : "\"  }";
    return std::string("{ \"type\" : \"") + type + "\" , \"ip\" : \"" + address + "\" , \"point\" : \"" + point +
           close;
}

}  // namespace vantry::host
