#include "client_commands.h"

#include <utility>

#include "platform/sockets.h"

namespace vantry::host {

std::string ServerHost(const ReadyInfo& ready) { return ready.address == "0.0.0.0" ? "127.0.0.1" : ready.address; }

std::string ClientCommand(const ReadyInfo& ready) {
    std::string host = ready.tls ? "127.0.0.1" : ServerHost(ready);
    std::string alias = ready.alias.empty() || ready.alias[0] != '/' ? "/" + ready.alias : ready.alias;
    return "nfs-ls -R \"nfs://" + host + alias + "?version=3&nfsport=" +
           std::to_string(ready.tls ? ready.tunnelNfsPort : ready.nfsPort) +
           "&mountport=" + std::to_string(ready.tls ? ready.tunnelMountPort : ready.mountPort) + "\"";
}

std::vector<std::string> TunnelCommands(const ReadyInfo& ready) {
    if (!ready.tls) return {};
    auto tunnel = [&](uint32_t localPort, uint32_t serverPort) {
        return "socat TCP-LISTEN:" + std::to_string(localPort) + ",bind=127.0.0.1,reuseaddr,fork OPENSSL:" +
               ServerHost(ready) + ":" + std::to_string(serverPort) + ",cert=client.crt,key=client.key,verify=0";
    };
    return {tunnel(ready.tunnelNfsPort, ready.nfsPort), tunnel(ready.tunnelMountPort, ready.mountPort)};
}

std::pair<uint32_t, uint32_t> FreeLoopbackPorts() {
    using platform::TcpSocket;
    platform::SocketAddress loopback;
    platform::ParseDottedIpv4("127.0.0.1", &loopback.address);
    TcpSocket first = TcpSocket::Create(), second = TcpSocket::Create();  // both held: the ports differ
    bool bound = first.Valid() && second.Valid() && first.Bind(loopback) && second.Bind(loopback);
    return bound ? std::pair<uint32_t, uint32_t>(first.LocalPort(), second.LocalPort()) : std::pair<uint32_t, uint32_t>();
}

}  // namespace vantry::host
