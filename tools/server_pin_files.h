// The files a client needs to check that it reaches this server and no
// other: the server's certificate as the program received it in its own
// handshake, and a stunnel configuration that pins it. They go into the
// client folder (--client-dir) under names of this run's certificate, are
// never written over a file that is there already, and are removed at quit:
// the library makes a new certificate at every start unless it keeps one
// (then the client has copied it where it needs it).
#pragma once

#include <filesystem>
#include <string>

#include "client_commands.h"

namespace vantry::host {

class ServerPinFiles {
public:
    ServerPinFiles() = default;
    ServerPinFiles(const ServerPinFiles&) = delete;
    ServerPinFiles& operator=(const ServerPinFiles&) = delete;
    ~ServerPinFiles();

    // Writes both files for the certificate (PEM) into ready's client
    // folder and records their names in ready. False, with why in *failure
    // (nothing left behind), when either cannot be written.
    bool Write(const std::string& certificatePem, ReadyInfo& ready, std::string* failure);

private:
    std::filesystem::path certificate_, stunnelConfig_;  // each once written
};

}  // namespace vantry::host
