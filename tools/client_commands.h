// What a client runs to reach the server once it runs: the nfs-ls line,
// and with TLS the tunnels that carry a plain NFS client's TCP into TLS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantry::host {

// What a client needs once the server runs.
struct ReadyInfo {
    std::string rootFolder;
    std::string alias;
    std::string address;  // the listen address
    uint32_t portmapPort = 0, nfsPort = 0, mountPort = 0;
    std::string fingerprint;  // the local certificate's, or why there is none
    bool tls = false;         // the server's connections run inside TLS
    uint32_t tunnelNfsPort = 0, tunnelMountPort = 0;  // where a client's tunnels listen, with TLS
    // With TLS: the folder where the client's files lie (client.crt,
    // client.key, and the two below), and the names of the server's
    // certificate and of the stunnel configuration in it.
    std::string clientFolder;
    std::string serverCertificateFile, stunnelConfigFile;
    std::string serverName;  // the common name in the server's certificate, which socat checks
    // The server keeps its certificate across starts (--keep-certificate),
    // and the name a client mounts it by that the certificate carries.
    bool keptCertificate = false;
    std::string certifiedHost;
};

// The any-address is no address to connect to; this machine is.
std::string ServerHost(const ReadyInfo& ready);

// The one command a client can run to list the share: straight to the
// server, or with TLS to the client's own tunnel ports.
std::string ClientCommand(const ReadyInfo& ready);

// With TLS, one socat a port: plain TCP on a local port of the client,
// TLS with the client's certificate to the server's port, the server
// checked against its saved certificate. Run in the client folder (the
// files are named relative to it). Empty without TLS.
std::vector<std::string> TunnelCommands(const ReadyInfo& ready);

// The same two tunnels as one stunnel configuration, pinned the same way.
std::string StunnelConfiguration(const ReadyInfo& ready);

// With TLS and a kept certificate, what a Linux user runs as root on the
// client for the kernel's own TLS (tlshd) and no tunnel: the server's
// certificate into tlshd's trust store, a client key and certificate, the
// /etc/tlshd.conf section, allowing the client, and the mount command with
// the server's ports. Empty otherwise.
std::vector<std::string> KernelClientLines(const ReadyInfo& ready);

// Where tlshd's files go on the client.
inline constexpr const char* kTlshdServerCertificate = "/etc/tlshd/vantry-server.pem";
inline constexpr const char* kTlshdClientCertificate = "/etc/tlshd/client.pem";
inline constexpr const char* kTlshdClientKey = "/etc/tlshd/client.key";

// Two distinct ports free on the loopback address now, for a client's
// tunnels on this machine; 0 for each that cannot be found.
std::pair<uint32_t, uint32_t> FreeLoopbackPorts();

}  // namespace vantry::host
