/*
 * Tells the operator how clients reach the running server, as either one JSON object or a run of
 * plain text lines. PrintReady takes its facts from a ReadyInfo that must be filled beforehand,
 * fetches the tunnel and kernel-client lines first because both forms use them, and lets
 * PrintingJson choose the form. Both forms end with AllowHint's text on how clients are admitted.
 */
#include "start_banner.h"

#include "host_output.h"

namespace vantry::host {

namespace {
std::string AllowHint(const ReadyInfo& ready) {
    if (!ready.tls)
        return "TLS is off (the ssl_disable marker): every client is served in plain text and no fingerprint is "
               "checked";
    return "allow a client with --allow FP or 'allow FP' here (FP: openssl x509 -in client.crt -noout -fingerprint "
           "-sha256; --help shows how to make client.crt and client.key)";
}

// Joins texts into a JSON array. A list longer than its opening bracket already holds an item, so
// a comma goes before the next: encoded items A and B give "[ A , B ]", and no texts give "[]".
std::string JsonList(const std::vector<std::string>& texts) {
    std::string list = "[";
    for (const std::string& text : texts) list += (list.size() > 1 ? " , " : " ") + JsonText(text);
    return list + (texts.empty() ? "]" : " ]");
}
}  // namespace

void PrintReady(const ReadyInfo& ready) {
    const std::vector<std::string> tunnels = TunnelCommands(ready);
    const std::vector<std::string> kernelClient = KernelClientLines(ready);
    if (PrintingJson()) {
        // Numbers and booleans are passed bare and strings through JsonText, so each value is
        // already JSON when JsonObject gets it. Returning afterwards keeps the plain lines out of
        // the JSON output.
        PrintRaw(JsonObject({{"type", JsonText("Ready")},
                             {"root", JsonText(ready.rootFolder)},
                             {"alias", JsonText(ready.alias)},
                             {"address", JsonText(ready.address)},
                             {"portmapPort", std::to_string(ready.portmapPort)},
                             {"nfsPort", std::to_string(ready.nfsPort)},
                             {"mountPort", std::to_string(ready.mountPort)},
                             {"tls", ready.tls ? "true" : "false"},
                             {"tunnels", JsonList(tunnels)},
                             {"clientFolder", JsonText(ready.clientFolder)},
                             {"serverCertificate", JsonText(ready.serverCertificateFile)},
                             {"stunnelConfig", JsonText(ready.stunnelConfigFile)},
                             {"command", JsonText(ClientCommand(ready))},
                             {"keptCertificate", ready.keptCertificate ? "true" : "false"},
                             {"kernelClient", JsonList(kernelClient)},
                             {"fingerprint", JsonText(ready.fingerprint)},
                             {"allow", JsonText(AllowHint(ready))}}));
        return;
    }
    PrintRaw("serving " + ready.rootFolder + " as " + ready.alias + " (PORTMAP " + ready.address + ":" +
             std::to_string(ready.portmapPort) + ", NFS port " + std::to_string(ready.nfsPort) + ", MOUNT port " +
             std::to_string(ready.mountPort) + ", " + (ready.tls ? "TLS 1.2" : "TLS off") + ")");
    // Without tunnel commands the client command stands alone; otherwise it depends on the tunnels
    // started before it.
    if (tunnels.empty()) {
        PrintRaw("try: " + ClientCommand(ready));
    } else {
        PrintRaw("try, in " + ready.clientFolder +
                 " (with an allowed client certificate client.crt and its key client.key there), one tunnel a port "
                 "that checks the server against " + ready.serverCertificateFile + ":");
        // The ampersand leaves each tunnel running in the background, and the sleep gives them a
        // second to start listening before the command connects.
        for (const std::string& tunnel : tunnels) PrintRaw("  " + tunnel + " &");
        PrintRaw("  sleep 1; " + ClientCommand(ready));
        PrintRaw("or, instead of the two socat: stunnel " + ready.stunnelConfigFile);
        if (kernelClient.empty()) {
            PrintRaw("Linux's kernel client mounts with TLS and no tunnel (xprtsec=mtls) when the server keeps its "
                     "certificate: start with --keep-certificate");
        } else {
            PrintRaw("or Linux's kernel client with TLS and no tunnel (Linux 6.5 or later, tlshd of ktls-utils), as "
                     "root on the client:");
            for (const std::string& line : kernelClient) PrintRaw("  " + line);
        }
    }
    PrintRaw("local fingerprint: " + ready.fingerprint);
    PrintRaw(AllowHint(ready));
}

}  // namespace vantry::host
