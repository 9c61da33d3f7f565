// The host program's command line: what it takes, its help text, and the
// library it loads when none is named.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantry::host {

struct Options {
    std::string library;
    std::string address = "127.0.0.1";
    uint32_t portmapPort = 111;
    std::string alias = "/";
    std::vector<std::string> shares;
    std::vector<std::string> allowed;
    std::string staging;
    bool trace = false;
    bool json = false;
};

// The options, or none when the program is to exit with *exitCode at once
// (after --help, or a bad use already explained on standard error).
std::optional<Options> ParseOptions(int argc, char** argv, int* exitCode);

// The library's form of a SHA-256 fingerprint (64 lower-case hex digits)
// from that form or from the colon-separated one openssl prints; none when
// the text is neither.
std::optional<std::string> NormalFingerprint(const std::string& text);

}  // namespace vantry::host
