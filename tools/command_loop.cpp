#include "command_loop.h"

#include <optional>
#include <sstream>

#include "host_options.h"
#include "host_output.h"
#include "host_system.h"

namespace vantry::host {

bool Allow(const LibraryApi& api, const std::string& text) {
    std::optional<std::string> fingerprint = NormalFingerprint(text);
    if (!fingerprint) {
        Print("allow: expected a SHA-256 fingerprint (64 hex digits or AB:CD:...), got '" + text + "'");
        return false;
    }
    api.SetPeerCertFp(fingerprint->c_str());
    Print("allowed " + *fingerprint);
    return true;
}

bool RunCommand(const LibraryApi& api, Shares& shares, const std::string& line) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command >> argument;
    if (command == "share" && !argument.empty()) shares.Add(argument);
    else if (command == "unshare" && !argument.empty()) shares.Remove(argument);
    else if (command == "allow" && !argument.empty()) Allow(api, argument);
    else if (command == "quit") { RequestStop(); return false; }
    else if (!command.empty()) Print("commands: share NAME=PATH, unshare NAME, allow FP, quit");
    return true;
}

}  // namespace vantry::host
