#include "host/kept_ports.h"

#include <charconv>
#include <string>
#include <string_view>

namespace vantry::host {

namespace {

constexpr std::string_view kNfsLabel = "nfs=";
constexpr std::string_view kMountLabel = " mount=";

std::string TextOf(KeptPorts ports) {
    return std::string(kNfsLabel) + std::to_string(ports.nfs) + std::string(kMountLabel) + std::to_string(ports.mount);
}

// A label and then a port of the searched range (1 to 65534); `text` moves past them.
std::optional<uint16_t> TakePort(std::string_view& text, std::string_view label) {
    if (text.substr(0, label.size()) != label) return std::nullopt;
    text.remove_prefix(label.size());
    uint32_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || port == 0 || port > 65534) return std::nullopt;
    text.remove_prefix(size_t(end - text.data()));
    return uint16_t(port);
}

}  // namespace

std::optional<KeptPorts> ReadKeptPorts(store::IdentityStore& store) {
    const std::optional<std::string> value = store.Value(kKeptPortsKey);
    if (!value) return std::nullopt;
    std::string_view text = *value;
    const std::optional<uint16_t> nfs = TakePort(text, kNfsLabel);
    const std::optional<uint16_t> mount = nfs ? TakePort(text, kMountLabel) : std::nullopt;
    if (!mount || !text.empty()) return std::nullopt;
    return KeptPorts{*nfs, *mount};
}

void KeepPorts(store::IdentityStore& store, KeptPorts ports) {
    // A failed write is logged by the store; the next process then searches
    // from the ports kept before.
    if (ReadKeptPorts(store) != ports) store.SetValue(kKeptPortsKey, TextOf(ports));
}

}  // namespace vantry::host
