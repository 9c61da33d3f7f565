// Learning the server's NFS and MOUNT ports from its PORTMAP (GETPORT over
// TCP), in whichever way the server's connections run: inside TLS 1.2 with
// the host program's own identity, or plain when TLS is switched off.
#pragma once

#include <cstdint>
#include <string>

#include "host_identity.h"

namespace vantry::host {

struct LearntPorts {
    bool known = false;  // both ports learnt
    bool tls = false;    // the server answered inside TLS
    uint32_t nfs = 0, mount = 0;
    // With TLS: the certificate the server showed in the handshake (PEM),
    // once its fingerprint was found to be the library's own.
    std::string serverCertificate;
    std::string serverName;  // that certificate's common name
    // The first address, else the first DNS name, in its subjectAltName
    // (empty when it has none): the name a client that checks it mounts by.
    std::string certifiedHost;
    std::string failure;  // why the ports are not known
    std::string hint;     // and what to do about it
};

// Asks PORTMAP at address:portmapPort (the any-address means this machine).
// TLS comes first, with identity as the client certificate and only a server
// whose certificate has serverFingerprint accepted; a server that completes
// no handshake is asked again over plain TCP. The answer thus comes from the
// server itself and cannot disagree with the switch the library read.
LearntPorts LearnPorts(const std::string& address, uint32_t portmapPort, const HostIdentity& identity,
                       const std::string& serverFingerprint);

}  // namespace vantry::host
