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
    uint32_t portmapPort = 20111;  // one an ordinary user may open (docs/decisions/host-program.md)
    std::string alias = "/";
    std::vector<std::string> shares;
    std::vector<std::string> allowed;
    std::string staging;
    std::string clientDir;  // where the server's certificate goes for a client; empty: the current folder
    // The server keeps its key and certificate across starts (the library's
    // VANTRY_KEEP_SERVER_CERTIFICATE), for Linux's kernel client.
    bool keepCertificate = false;
    bool trace = false;
    bool json = false;
};

// The options, or none when the program is to exit with *exitCode at once
// (after --help, or a bad use already explained on standard error).
std::optional<Options> ParseOptions(int argc, char** argv, int* exitCode);

// The fingerprint in a text a user gives: 64 hex digits, bare or AB:CD:...,
// or the whole line openssl x509 -fingerprint -sha256 prints ("sha256
// Fingerprint=AB:CD:..."), blanks around it ignored. FingerprintPart is the
// part after that prefix; AllowedFingerprint its normal form (64 lower-case
// hex digits), none when it is no fingerprint.
std::string FingerprintPart(const std::string& text);
std::optional<std::string> AllowedFingerprint(const std::string& text);

}  // namespace vantry::host
