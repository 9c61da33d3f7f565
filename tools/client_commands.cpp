#include "client_commands.h"

#include <utility>

#include "platform/sockets.h"

namespace vantry::host {

std::string ServerHost(const ReadyInfo& ready) { return ready.address == "0.0.0.0" ? "127.0.0.1" : ready.address; }

std::string ClientCommand(const ReadyInfo& ready) {
    std::string host = ready.tls ? "127.0.0.1" : ServerHost(ready);
    // The URL needs a slash between host and path: "docs" becomes "/docs", an empty alias becomes
    // "/", and "/docs" stays as it is.
    std::string alias = ready.alias.empty() || ready.alias[0] != '/' ? "/" + ready.alias : ready.alias;
    // The double quotes keep a shell from reading the & between the parameters as its own
    // operator.
    return "nfs-ls -R \"nfs://" + host + alias + "?version=3&nfsport=" +
           std::to_string(ready.tls ? ready.tunnelNfsPort : ready.nfsPort) +
           "&mountport=" + std::to_string(ready.tls ? ready.tunnelMountPort : ready.mountPort) + "\"";
}

std::vector<std::string> TunnelCommands(const ReadyInfo& ready) {
    if (!ready.tls) return {};
    // verify=1 with the server's own certificate as the only authority: a
    // server with any other certificate is refused; the name checked is the
    // one in that certificate (the server has no name of the address).
    // nodelay on both sides: an NFS client's small requests and the replies
    // would otherwise wait for the peer's acknowledgement at each hop (a
    // small-file workload ran several times slower through the tunnel).
    auto tunnel = [&](uint32_t localPort, uint32_t serverPort) {
        return "socat TCP-LISTEN:" + std::to_string(localPort) + ",bind=127.0.0.1,reuseaddr,fork,nodelay OPENSSL:" +
               ServerHost(ready) + ":" + std::to_string(serverPort) + ",cert=client.crt,key=client.key,cafile=" +
               ready.serverCertificateFile + ",commonname=" + ready.serverName + ",verify=1,nodelay";
    };
    return {tunnel(ready.tunnelNfsPort, ready.nfsPort), tunnel(ready.tunnelMountPort, ready.mountPort)};
}

std::string StunnelConfiguration(const ReadyInfo& ready) {
    std::string text =
        "; The Vantry server at " + ServerHost(ready) + " (fingerprint " + ready.fingerprint +
        "), one pinned TLS tunnel a port.\n"
        "; Run where client.crt, client.key and " + ready.serverCertificateFile + " lie: stunnel " +
        ready.stunnelConfigFile + "\n"
        "foreground = yes\n"
        "pid =\n"
        "; Small requests go out at once on both sides, as the server sends its replies.\n"
        "socket = l:TCP_NODELAY=1\n"
        "socket = r:TCP_NODELAY=1\n";
    auto service = [&](const char* name, uint32_t localPort, uint32_t serverPort) {
        // verifyPeer: the server's certificate must be the one in CAfile itself.
        text += std::string("\n[") + name + "]\nclient = yes\naccept = 127.0.0.1:" + std::to_string(localPort) +
                "\nconnect = " + ServerHost(ready) + ":" + std::to_string(serverPort) +
                "\ncert = client.crt\nkey = client.key\nCAfile = " + ready.serverCertificateFile +
                "\nverifyPeer = yes\nsslVersionMin = TLSv1.2\n";
    };
    service("nfs", ready.tunnelNfsPort, ready.nfsPort);
    service("mount", ready.tunnelMountPort, ready.mountPort);
    return text;
}

std::vector<std::string> KernelClientLines(const ReadyInfo& ready) {
    if (!ready.tls || !ready.keptCertificate) return {};
    // The name the mount gives is what tlshd checks the certificate against.
    const std::string server = ready.certifiedHost.empty() ? ServerHost(ready) : ready.certifiedHost;
    const std::string alias = ready.alias.empty() || ready.alias[0] != '/' ? "/" + ready.alias : ready.alias;
    return {
        "install -D -m 0644 " + ready.serverCertificateFile + " " + kTlshdServerCertificate + "   # the file saved in " +
            ready.clientFolder + ", copied to the client",
        std::string("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj /CN=$(hostname) -keyout ") +
            kTlshdClientKey + " -out " + kTlshdClientCertificate + " && chmod 0600 " + kTlshdClientKey,
        "in /etc/tlshd.conf:",
        "  [authenticate.client]",
        std::string("  x509.truststore= ") + kTlshdServerCertificate,
        std::string("  x509.certificate= ") + kTlshdClientCertificate,
        std::string("  x509.private_key= ") + kTlshdClientKey,
        "systemctl restart tlshd",
        std::string("openssl x509 -in ") + kTlshdClientCertificate +
            " -noout -fingerprint -sha256   # give it here: allow FP (or --allow FP at start)",
        // MOUNT over TCP (the server serves no UDP), no lock manager (it has none), the ports given (PORTMAP
        // is not answered in clear).
        "mkdir -p /mnt/vantry && mount -t nfs -o vers=3,proto=tcp,mountproto=tcp,nolock,xprtsec=mtls,port=" +
            std::to_string(ready.nfsPort) + ",mountport=" + std::to_string(ready.mountPort) + " " + server + ":" +
            alias + " /mnt/vantry",
    };
}

std::pair<uint32_t, uint32_t> FreeLoopbackPorts() {
    using platform::TcpSocket;
    platform::SocketAddress loopback;
    platform::ParseDottedIpv4("127.0.0.1", &loopback.address);
    TcpSocket first = TcpSocket::Create(), second = TcpSocket::Create();  // both held: the ports differ
    bool bound = first.Valid() && second.Valid() && first.Bind(loopback) && second.Bind(loopback);
    // If either socket fails, both ports are 0; a caller never gets one port without the other.
    return bound ? std::pair<uint32_t, uint32_t>(first.LocalPort(), second.LocalPort()) : std::pair<uint32_t, uint32_t>();
}

}  // namespace vantry::host
