#include "command_loop.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "host_options.h"
#include "host_output.h"
#include "host_system.h"

namespace vantry::host {

namespace {
// The command word and the rest of the line, without the blanks around
// either: a path or a line openssl printed keeps its own blanks.
std::pair<std::string, std::string> CommandAndArgument(const std::string& line) {
    constexpr const char* kBlanks = " \t\r\n";
    const size_t start = line.find_first_not_of(kBlanks);
    if (start == std::string::npos) return {};
    const size_t wordEnd = std::min(line.find_first_of(kBlanks, start), line.size());
    const size_t argument = line.find_first_not_of(kBlanks, wordEnd);
    const std::string command = line.substr(start, wordEnd - start);
    if (argument == std::string::npos) return {command, std::string()};
    return {command, line.substr(argument, line.find_last_not_of(kBlanks) - argument + 1)};
}
}  // namespace

bool Allow(const LibraryApi& api, const std::string& text) {
    const std::optional<std::string> fingerprint = AllowedFingerprint(text);
    if (!fingerprint) {
        Print("allow: expected a SHA-256 fingerprint (64 hex digits, AB:CD:... or the line openssl x509 "
              "-fingerprint -sha256 prints), got '" + Echo(text) + "'");
        return false;
    }
    // The library takes the form as given; it answers whether it took it.
    const int32_t code = api.SetPeerCertFp(FingerprintPart(text).c_str());
    if (code != 0) {
        PrintFailedCall(api, "SetPeerCertFp", code);
        return false;
    }
    Print("allowed " + *fingerprint);
    return true;
}

bool RunCommand(const LibraryApi& api, Shares& shares, const std::string& line) {
    const auto [command, argument] = CommandAndArgument(line);
    if (command == "share" && !argument.empty()) shares.Add(argument);
    else if (command == "unshare" && !argument.empty()) shares.Remove(argument);
    else if (command == "allow" && !argument.empty()) Allow(api, argument);
    else if (command == "quit") { RequestStop(); return false; }
    else if (!command.empty()) {
        // The list once: a stream of stray lines would repeat it for each.
        static std::atomic<bool> listed{false};
        Print("not a command: '" + Echo(line) + "'" +
              (listed.exchange(true) ? "" : "; commands: share NAME=PATH, unshare NAME, allow FP, quit"));
    }
    return true;
}

}  // namespace vantry::host
