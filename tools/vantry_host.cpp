// vantry-host: what a host application does with the library, as a command
// a person can run. It loads the library at run time, serves a staging
// folder of its own as the root, shares the folders and files it is given,
// prints every event, and shuts down cleanly on Ctrl-C or SIGTERM.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "host_identity.h"
#include "host_system.h"
#include "library_api.h"
#include "platform/sockets.h"
#include "portmap_query.h"
#include "vantryserver.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = R"(usage: vantry-host [options]

Serves files to one NFS version 3 client through the Vantry library.

  --library PATH        the library to load (default: @LIBRARY_VARIABLE@, else the installed @LIBRARY_FILE@)
  --address IP          IPv4 address to listen on (default 127.0.0.1)
  --portmap-port N      PORTMAP port (default 111; NFS and MOUNT ports are found from 52049 and 51058)
  --alias PATH          the export path clients mount for the root (default /)
  --share NAME=PATH     share the file or folder PATH as NAME at the top of the tree (repeatable)
  --staging DIR         staging folder for the root (default: a new folder under @STAGING_BASE@);
                        the library removes its content at unload, so never give a folder of yours
  --allow FP            allow the client whose certificate has this SHA-256 fingerprint
                        (repeatable; 64 hex digits, or AB:CD:... as openssl prints it)
  --trace               switch the console trace of the RPC programs on
  --json                print one JSON object a line on standard output (for scripts)
  --help                show this text

While running, standard input takes commands, one per line:
  share NAME=PATH       share one more item
  unshare NAME          take an item back
  allow FP              allow one more client fingerprint
  quit                  stop the server and exit

@PATHS_NOTE@
At start the program prints the server's NFS and MOUNT ports and the
commands a client on this machine can run to list the share: with TLS off
one nfs-ls line; with TLS on one socat tunnel a port (on free local ports,
with the client's client.crt and client.key) and nfs-ls through them. It
learns the ports by asking PORTMAP itself: inside TLS, with a key and
certificate of its own made in memory at start (never written; its
fingerprint is allowed for that), and in plain text when the server
completes no TLS handshake (TLS switched off).
Each event the library sends is printed as a line starting with "event: ";
with --json each event is printed as the library's JSON text, and every other
line is a JSON object too ("type" : "Ready", "Share", "Unshare" or "Message").
Every failure is printed with the library's result text and a hint on
standard error, and the program exits with a non-zero status.
@STOP_REQUESTS@ stops the server and exits with status 0.

Every connection runs inside TLS 1.2, and only clients whose certificate
fingerprint is allowed get an answer. The program prints its own
fingerprint at start ("local fingerprint: ..."); the library makes a new key
at every start. A client key, certificate and fingerprint can be made with:
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 365 \
      -subj /CN=my-client -keyout client.key -out client.crt
  openssl x509 -in client.crt -noout -fingerprint -sha256
and allowed with --allow (or "allow FP" while running). A plain NFS client
reaches the server through a TLS tunnel, one socat per port, as the
start-up lines show:
  socat TCP-LISTEN:LOCALPORT,bind=127.0.0.1,reuseaddr,fork \
      OPENSSL:127.0.0.1:NFSPORT,cert=client.crt,key=client.key,verify=0
(verify=0: the tunnel does not check the server's certificate; its
fingerprint is the "local fingerprint" line).
The marker file <app data>/Lumaro/cert/ssl_disable (app data: @APP_DATA@)
switches TLS off at load;
<app data>/Lumaro/logs/debug switches the library's log on.
)";

// The help text in this system's words.
std::string Usage() {
    const vantry::host::SystemWords& words = vantry::host::kSystemWords;
    const std::pair<const char*, const char*> fills[] = {
        {"@LIBRARY_VARIABLE@", words.libraryVariable}, {"@LIBRARY_FILE@", vantry::host::kLibraryFileName},
        {"@STAGING_BASE@", words.stagingBase},         {"@PATHS_NOTE@", words.pathsNote},
        {"@STOP_REQUESTS@", words.stopRequests},       {"@APP_DATA@", words.appData}};
    std::string text = kUsage;
    for (const auto& [mark, fill] : fills)
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + std::strlen(fill)))
            text.replace(at, std::strlen(mark), fill);
    return text;
}

using Api = vantry::host::LibraryApi;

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

std::mutex gOutputMutex;
std::atomic<bool> gJson{false};  // one JSON object a line on standard output

void PrintRaw(const std::string& line) {
    std::lock_guard lock(gOutputMutex);
    std::cout << line << std::endl;
}

std::string JsonText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// A JSON object of ordered fields; values already in JSON form.
std::string JsonObject(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out = "{ ";
    for (size_t i = 0; i < fields.size(); ++i)
        out += (i == 0 ? "" : " , ") + JsonText(fields[i].first) + " : " + fields[i].second;
    return out + " }";
}

// A line of the program's own: plain text, or a Message object with --json.
void Print(const std::string& line) {
    PrintRaw(gJson ? JsonObject({{"type", JsonText("Message")}, {"text", JsonText(line)}}) : line);
}

int32_t OnEvent(const char* text) {
    PrintRaw(gJson ? std::string(text) : std::string("event: ") + text);  // events are JSON already
    return 0;  // admit every client
}

std::string Describe(const Api& api, int64_t code) {
    return std::to_string(code) + " (" + api.GetVantryServerErrorInfo(uint32_t(code)) + ")";
}

// What a person can do about a result code of the library.
const char* HintFor(int64_t code) {
    switch (code) {
        case VANTRY_INIT_SOCKETS_FAILED:
            return "check --address (a dotted IPv4 address of this machine, such as 127.0.0.1) and that the "
                   "staging folder lies below a folder VANTRY_DRIVES maps";
        case VANTRY_START_SHARE_PATH_INVALID:
        case VANTRY_START_ALIAS_INVALID:
            return "give --alias an export path such as / or /docs";
        case VANTRY_START_MOUNT_EXPORT_FAILED:
            return "check --alias and --staging: the staging folder must be an absolute folder of its own";
        case VANTRY_START_FAILED:
            return "a port is taken or not allowed: choose a free --portmap-port (ports below 1024 need root), "
                   "and check that --address belongs to this machine";
        case VANTRY_START_QUIT_EXCEPT:
            return "the server could not run its listener; run it again, with --trace to see the calls";
        case VANTRY_SHARE_NOT_STARTED:
        case VANTRY_UNSHARE_NOT_STARTED:
            return "the server is not running; start vantry-host again";
        case VANTRY_SHARE_REAL_PATH_INVALID:
        case VANTRY_SHARE_REAL_PATH_NOT_SUPPORTED:
        case VANTRY_SHARE_MOUNT_EXPORT_FAILED:
            return "PATH must be an absolute path below a folder VANTRY_DRIVES maps, and NAME not exported yet";
        case VANTRY_SHARE_SHARE_PATH_EXISTS:
            return "that NAME is shared already: unshare NAME first, or choose another name";
        case VANTRY_SHARE_ROOT_EMPTY:
        case VANTRY_SHARE_FILE_NAME_INVALID:
        case VANTRY_SHARE_SHARE_PATH_INVALID:
        case VANTRY_SHARE_SHARE_PATH_ERROR:
        case VANTRY_SHARE_SHARE_PATH_NOT_SUPPORTED:
            return "use share NAME=PATH with a NAME of one path component other than share and root";
        case VANTRY_UNSHARE_SHARE_PATH_INVALID:
        case VANTRY_UNSHARE_SHARE_PATH_ERROR:
        case VANTRY_UNSHARE_SHARE_PATH_NOT_SUPPORTED:
        case VANTRY_UNSHARE_SHARE_PATH_NOT_FOUND:
            return "use unshare NAME with a NAME shared before (share NAME=PATH)";
        default:
            return "see the result text";
    }
}

// A failure of the program itself, on standard error, with what to do about it.
void PrintFailure(const std::string& what, const std::string& hint) {
    std::lock_guard lock(gOutputMutex);
    std::cerr << "vantry-host: " << what << "\n  hint: " << hint << std::endl;
}

// A failed call of the library: its result code, the code's text and a hint.
void PrintFailedCall(const Api& api, const std::string& call, int64_t code) {
    PrintFailure(call + " failed: " + Describe(api, code), HintFor(code));
}

// The outcome of share or unshare, on standard output; a failure also gets its hint.
void PrintItemResult(const Api& api, const char* action, const std::string& name, const std::string& path,
                     int64_t code) {
    if (gJson) {
        std::vector<std::pair<std::string, std::string>> fields = {
            {"type", JsonText(action[0] == 's' ? "Share" : "Unshare")}, {"name", JsonText(name)}};
        if (!path.empty()) fields.emplace_back("path", JsonText(path));
        fields.emplace_back("code", std::to_string(code));
        fields.emplace_back("text", JsonText(api.GetVantryServerErrorInfo(uint32_t(code))));
        if (code != 0) fields.emplace_back("hint", JsonText(HintFor(code)));
        PrintRaw(JsonObject(fields));
        return;
    }
    std::string line = std::string(action) + " " + name + (path.empty() ? "" : " = " + path) + ": " + Describe(api, code);
    if (code != 0) line += "\n  hint: " + std::string(HintFor(code));
    PrintRaw(line);
}

// What a client needs once the server runs.
struct ReadyInfo {
    std::string rootFolder;
    std::string alias;
    std::string address;  // the listen address
    uint32_t portmapPort = 0, nfsPort = 0, mountPort = 0;
    std::string fingerprint;  // the local certificate's, or why there is none
    bool tls = false;         // the server's connections run inside TLS
    uint32_t tunnelNfsPort = 0, tunnelMountPort = 0;  // where a client's tunnels listen, with TLS
};

// The any-address is no address to connect to; this machine is.
std::string ServerHost(const ReadyInfo& ready) { return ready.address == "0.0.0.0" ? "127.0.0.1" : ready.address; }

// The one command a client can run to list the share: straight to the
// server, or with TLS to the client's own tunnel ports.
std::string ClientCommand(const ReadyInfo& ready) {
    std::string host = ready.tls ? "127.0.0.1" : ServerHost(ready);
    std::string alias = ready.alias.empty() || ready.alias[0] != '/' ? "/" + ready.alias : ready.alias;
    return "nfs-ls -R \"nfs://" + host + alias + "?version=3&nfsport=" +
           std::to_string(ready.tls ? ready.tunnelNfsPort : ready.nfsPort) +
           "&mountport=" + std::to_string(ready.tls ? ready.tunnelMountPort : ready.mountPort) + "\"";
}

// With TLS, one socat a port: plain TCP on a local port of the client,
// TLS with the client's certificate to the server's port. Empty without TLS.
std::vector<std::string> TunnelCommands(const ReadyInfo& ready) {
    if (!ready.tls) return {};
    auto tunnel = [&](uint32_t localPort, uint32_t serverPort) {
        return "socat TCP-LISTEN:" + std::to_string(localPort) + ",bind=127.0.0.1,reuseaddr,fork OPENSSL:" +
               ServerHost(ready) + ":" + std::to_string(serverPort) + ",cert=client.crt,key=client.key,verify=0";
    };
    return {tunnel(ready.tunnelNfsPort, ready.nfsPort), tunnel(ready.tunnelMountPort, ready.mountPort)};
}

std::string AllowHint(const ReadyInfo& ready) {
    if (!ready.tls)
        return "TLS is off (the ssl_disable marker): every client is served in plain text and no fingerprint is "
               "checked";
    return "allow a client with --allow FP or 'allow FP' here (FP: openssl x509 -in client.crt -noout -fingerprint "
           "-sha256; --help shows how to make client.crt and client.key)";
}

// The start-up banner: what is served, on which ports, and how a client reaches it.
void PrintReady(const ReadyInfo& ready) {
    const std::vector<std::string> tunnels = TunnelCommands(ready);
    if (gJson) {
        std::string tunnelList = "[";
        for (const std::string& tunnel : tunnels) tunnelList += (tunnelList.size() > 1 ? " , " : " ") + JsonText(tunnel);
        tunnelList += tunnels.empty() ? "]" : " ]";
        PrintRaw(JsonObject({{"type", JsonText("Ready")},
                             {"root", JsonText(ready.rootFolder)},
                             {"alias", JsonText(ready.alias)},
                             {"address", JsonText(ready.address)},
                             {"portmapPort", std::to_string(ready.portmapPort)},
                             {"nfsPort", std::to_string(ready.nfsPort)},
                             {"mountPort", std::to_string(ready.mountPort)},
                             {"tls", ready.tls ? "true" : "false"},
                             {"tunnels", tunnelList},
                             {"command", JsonText(ClientCommand(ready))},
                             {"fingerprint", JsonText(ready.fingerprint)},
                             {"allow", JsonText(AllowHint(ready))}}));
        return;
    }
    PrintRaw("serving " + ready.rootFolder + " as " + ready.alias + " (PORTMAP " + ready.address + ":" +
             std::to_string(ready.portmapPort) + ", NFS port " + std::to_string(ready.nfsPort) + ", MOUNT port " +
             std::to_string(ready.mountPort) + ", " + (ready.tls ? "TLS 1.2" : "TLS off") + ")");
    if (tunnels.empty()) {
        PrintRaw("try: " + ClientCommand(ready));
    } else {
        PrintRaw("try, with an allowed client certificate client.crt and its key client.key, one tunnel a port:");
        for (const std::string& tunnel : tunnels) PrintRaw("  " + tunnel + " &");
        PrintRaw("  sleep 1; " + ClientCommand(ready));
    }
    PrintRaw("local fingerprint: " + ready.fingerprint);
    PrintRaw(AllowHint(ready));
}

// The library to load when none is given: the installed one beside an
// installed program, else the one built with it.
std::string DefaultLibrary() {
    std::error_code error;
#ifdef VANTRY_INSTALLED_LIBRARY
    fs::path self = vantry::host::OwnExecutable();
    if (!self.empty()) {
        fs::path installed = (self.parent_path() / VANTRY_INSTALLED_LIBRARY).lexically_normal();
        if (fs::exists(installed, error)) return vantry::host::Utf8Of(installed);
    }
#endif
#ifdef VANTRY_DEFAULT_LIBRARY
    if (fs::exists(vantry::host::PathOfUtf8(VANTRY_DEFAULT_LIBRARY), error)) return VANTRY_DEFAULT_LIBRARY;
#endif
    return vantry::host::kLibraryFileName;  // through the system's library search
}

// The library's form of a SHA-256 fingerprint (64 lower-case hex digits)
// from that form or from the colon-separated one openssl prints; none when
// the text is neither.
std::optional<std::string> NormalFingerprint(const std::string& text) {
    std::string digits;
    bool colons = text.find(':') != std::string::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (colons && i % 3 == 2) {
            if (c != ':') return std::nullopt;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits += char(std::tolower(static_cast<unsigned char>(c)));
    }
    if (digits.size() != 64 || (colons && text.size() != 95)) return std::nullopt;
    return digits;
}

std::optional<Options> ParseOptions(int argc, char** argv, int* exitCode) {
    Options options;
    if (const char* library = std::getenv("VANTRY_LIBRARY")) options.library = library;
    if (options.library.empty()) options.library = DefaultLibrary();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](const char* name) -> std::optional<std::string> {
            if (i + 1 >= argc) {
                std::cerr << "vantry-host: " << name << " needs a value\n";
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        std::optional<std::string> v;
        if (arg == "--help" || arg == "-h") {
            std::cout << Usage();
            *exitCode = 0;
            return std::nullopt;
        } else if (arg == "--trace") {
            options.trace = true;
            continue;
        } else if (arg == "--json") {
            options.json = true;
            continue;
        } else if (arg == "--library" || arg == "--address" || arg == "--portmap-port" || arg == "--alias" ||
                   arg == "--share" || arg == "--staging" || arg == "--allow") {
            v = value(arg.c_str());
            if (!v) break;
        } else {
            std::cerr << "vantry-host: unknown option " << arg << " (see --help)\n";
            *exitCode = 2;
            return std::nullopt;
        }
        if (arg == "--library") options.library = *v;
        if (arg == "--address") options.address = *v;
        if (arg == "--alias") options.alias = *v;
        if (arg == "--share") options.shares.push_back(*v);
        if (arg == "--allow") {
            if (!NormalFingerprint(*v)) {
                std::cerr << "vantry-host: --allow needs a SHA-256 fingerprint (64 hex digits or AB:CD:...)\n";
                *exitCode = 2;
                return std::nullopt;
            }
            options.allowed.push_back(*v);
        }
        if (arg == "--staging") options.staging = *v;
        if (arg == "--portmap-port") {
            char* end = nullptr;
            unsigned long port = std::strtoul(v->c_str(), &end, 10);
            if (end == v->c_str() || *end != '\0' || port == 0 || port > 65535) {
                std::cerr << "vantry-host: --portmap-port needs a port from 1 to 65535\n";
                *exitCode = 2;
                return std::nullopt;
            }
            options.portmapPort = uint32_t(port);
        }
    }
    if (options.library.empty()) {
        std::cerr << "vantry-host: no library given (--library)\n";
        *exitCode = 2;
        return std::nullopt;
    }
    *exitCode = 0;
    return options;
}

bool LoadApi(const std::string& path, Api* api, vantry::host::RuntimeLibrary* library) {
    std::string reason;
    if (!library->Load(path, &reason)) {
        PrintFailure("cannot load " + path + ": " + reason,
                     std::string("give the library with --library PATH or VANTRY_LIBRARY (") + vantry::host::kLibraryFileName + ")");
        return false;
    }
    const char* missing = vantry::host::ResolveLibraryApi(*api, [&](const char* name) { return library->Find(name); });
    if (missing != nullptr) PrintFailure(path + " lacks " + missing, "give a Vantry server library with --library PATH");
    return missing == nullptr;
}

bool Allow(const Api& api, const std::string& text) {
    std::optional<std::string> fingerprint = NormalFingerprint(text);
    if (!fingerprint) {
        Print("allow: expected a SHA-256 fingerprint (64 hex digits or AB:CD:...), got '" + text + "'");
        return false;
    }
    api.SetPeerCertFp(fingerprint->c_str());
    Print("allowed " + *fingerprint);
    return true;
}

using WideText = std::basic_string<VantryWideChar>;

WideText Wide(const std::string& utf8) {
    WideText out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
        else { cp = c & 0x07; n = 4; }
        for (size_t k = 1; k < n && i + k < utf8.size(); ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
        i += n;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(VantryWideChar(0xD800 + (cp >> 10)));
            out.push_back(VantryWideChar(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(VantryWideChar(cp));
        }
    }
    return out;
}

// The host's side of sharing: the library finds a shared item at the top of
// the tree only when the root local folder holds an entry of its name.
class Shares {
public:
    Shares(const Api& api, fs::path rootFolder) : api_(api), root_(std::move(rootFolder)) {}

    bool Add(const std::string& request) {
        size_t eq = request.find('=');
        if (eq == 0 || eq == std::string::npos || eq + 1 == request.size()) {
            PrintFailure("share: expected NAME=PATH, got '" + request + "'", "for example: share docs=/home/me/docs");
            return false;
        }
        std::string name = request.substr(0, eq);
        if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
            PrintFailure("share: '" + name + "' is no name", "a NAME is one path component, such as docs");
            return false;
        }
        std::error_code error;
        fs::path real = fs::absolute(vantry::host::PathOfUtf8(request.substr(eq + 1)), error);
        fs::file_status status = error ? fs::file_status() : fs::status(real, error);
        if (error || !fs::exists(status)) {
            const int reason = error ? error.value() : ENOENT;
            PrintFailure("share: " + vantry::host::Utf8Of(real) + ": " + std::strerror(reason),
                         "give an existing file or folder");
            return false;
        }
        const std::string realPath = vantry::host::Utf8Of(real.lexically_normal());
        fs::path placeholder = root_ / vantry::host::PathOfUtf8(name);
        bool folder = fs::is_directory(status);
        if (folder ? !fs::create_directory(placeholder, error) && !fs::is_directory(placeholder)
                   : !fs::exists(placeholder) && !CreateEmptyFile(placeholder)) {
            PrintFailure("share: cannot create the placeholder " + vantry::host::Utf8Of(placeholder),
                         "the staging folder must be writable; a file of that NAME may be in the way");
            return false;
        }
        std::string sharePath = "\\share\\" + name;
        int64_t code = api_.Share(Wide(name).c_str(), Wide(realPath).c_str(), Wide(sharePath).c_str());
        PrintItemResult(api_, "share", name, realPath, code);
        if (code != 0) {
            fs::remove(placeholder, error);
            return false;
        }
        return true;
    }

    void Remove(const std::string& name) {
        std::string sharePath = "\\share\\" + name;
        int64_t code = api_.Unshare(Wide(sharePath).c_str());
        PrintItemResult(api_, "unshare", name, "", code);
        if (code == 0 && name.find_first_of("/\\") == std::string::npos && name != "." && name != "..") {
            std::error_code error;
            fs::remove(root_ / vantry::host::PathOfUtf8(name), error);  // an empty placeholder only; a non-empty folder stays
        }
    }

private:
    static bool CreateEmptyFile(const fs::path& path) {
        std::ofstream file(path, std::ios::binary);
        return bool(file);
    }
    const Api& api_;
    fs::path root_;
};

// One command line; false once the program is to stop. The end of input
// ends the reading only: the server runs on until a stop request.
bool RunCommand(const Api& api, Shares& shares, const std::string& line) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command >> argument;
    if (command == "share" && !argument.empty()) shares.Add(argument);
    else if (command == "unshare" && !argument.empty()) shares.Remove(argument);
    else if (command == "allow" && !argument.empty()) Allow(api, argument);
    else if (command == "quit") { vantry::host::RequestStop(); return false; }
    else if (!command.empty()) Print("commands: share NAME=PATH, unshare NAME, allow FP, quit");
    return true;
}

// Two distinct ports free on the loopback address now, for a client's
// tunnels on this machine; 0 for each that cannot be found.
std::pair<uint32_t, uint32_t> FreeLoopbackPorts() {
    using vantry::platform::TcpSocket;
    vantry::platform::SocketAddress loopback;
    vantry::platform::ParseDottedIpv4("127.0.0.1", &loopback.address);
    TcpSocket first = TcpSocket::Create(), second = TcpSocket::Create();  // both held: the ports differ
    bool bound = first.Valid() && second.Valid() && first.Bind(loopback) && second.Bind(loopback);
    return bound ? std::pair<uint32_t, uint32_t>(first.LocalPort(), second.LocalPort()) : std::pair<uint32_t, uint32_t>();
}

fs::path MakeStagingFolder(const std::string& chosen) {
    if (!chosen.empty()) return fs::absolute(vantry::host::PathOfUtf8(chosen));
    return vantry::host::NewStagingFolderPath();
}

}  // namespace

int main(int argc, char** argv) {
    int exitCode = 0;
    std::optional<Options> options = ParseOptions(argc, argv, &exitCode);
    if (!options) return exitCode;

    Api api;
    vantry::host::RuntimeLibrary library;
    if (!LoadApi(options->library, &api, &library)) return 1;
    gJson = options->json;

    // A TLS client identity of the program's own, in memory only.
    std::optional<vantry::host::HostIdentity> identity = vantry::host::HostIdentity::Make();
    if (!identity) {
        PrintFailure("cannot make the program's own TLS key and certificate", "check the OpenSSL installation (libssl3)");
        return 1;
    }
    // Stop requests are taken on the main thread, so Stop never runs in a handler.
    vantry::host::CatchStopRequests();

    fs::path staging = MakeStagingFolder(options->staging);
    fs::path rootFolder = staging / "share";
    std::error_code error;
    fs::create_directories(rootFolder, error);
    if (error) {
        PrintFailure("cannot create the staging folder " + vantry::host::Utf8Of(rootFolder) + ": " + error.message(),
                     "choose a folder you may write with --staging DIR");
        return 1;
    }
    // Removes the staging folder the program made itself; the library has
    // removed the root folder inside it by then.
    auto removeStaging = [&] {
        if (!options->staging.empty()) return;
        fs::remove(rootFolder, error);  // empty folders only: nothing of anyone else goes
        fs::remove(staging, error);
    };

    int32_t code = api.Init(options->address.c_str(), options->portmapPort,
                            (vantry::host::Utf8Of(staging) + vantry::host::kSystemWords.folderSeparator).c_str());
    if (code != 0) {
        PrintFailedCall(api, "Init", code);
        library.Unload();
        removeStaging();
        return 1;
    }
    api.SetCallbackFunction(OnEvent);
    for (const std::string& allowed : options->allowed) Allow(api, allowed);
    // The program's own certificate, to ask PORTMAP inside TLS; only this
    // process holds its key.
    api.SetPeerCertFp(identity->Fingerprint().c_str());

    std::atomic<int32_t> startResult{-1};
    std::atomic<bool> startEnded{false};
    std::thread server([&] {
        startResult = api.Start("\\share\\", options->alias.c_str());
        startEnded = true;
        vantry::host::RequestStop();  // wake the main thread if Start ends by itself
    });

    // Start blocks while it runs; wait until it is running or has failed.
    const WideText probe = Wide("probe"), none;
    while (!startEnded.load()) {
        if (api.Share(probe.c_str(), none.c_str(), none.c_str()) != VANTRY_SHARE_NOT_STARTED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (startEnded.load() && startResult.load() != 0) {
        server.join();
        PrintFailedCall(api, "Start", startResult.load());
        api.Destroy();
        library.Unload();
        removeStaging();
        return 1;
    }
    if (options->trace) api.LogOnOff(1);
    ReadyInfo ready{vantry::host::Utf8Of(rootFolder), options->alias, options->address, options->portmapPort, 0, 0, {}};
    char fingerprint[65] = {};
    int32_t fpCode = api.GetCertFp(fingerprint, sizeof fingerprint);
    ready.fingerprint = fpCode == 0 ? std::string(fingerprint) : "none (" + Describe(api, fpCode) + ")";
    vantry::host::LearntPorts learnt =
        vantry::host::LearnPorts(options->address, options->portmapPort, *identity, fpCode == 0 ? fingerprint : "");
    identity.reset();  // its only use is done; the key goes now
    ready.tls = learnt.tls;
    ready.nfsPort = learnt.nfs;
    ready.mountPort = learnt.mount;
    std::tie(ready.tunnelNfsPort, ready.tunnelMountPort) = FreeLoopbackPorts();
    bool learntPorts = learnt.known;
    if (!learntPorts) {
        PrintFailure(learnt.failure, learnt.hint);
        vantry::host::RequestStop();  // stop as after a signal, and exit non-zero
        exitCode = 1;
    } else {
        PrintReady(ready);
    }

    Shares shares(api, rootFolder);
    bool sharesOk = true;
    if (learntPorts)
        for (const std::string& request : options->shares) sharesOk = shares.Add(request) && sharesOk;
    if (!sharesOk) vantry::host::RequestStop();  // a share asked for on the command line failed
    if (!sharesOk) exitCode = 1;

    vantry::host::CommandInput input;
    if (!input.Valid()) return 1;
    std::thread commands([&] { input.Serve([&](const std::string& line) { return RunCommand(api, shares, line); }); });

    vantry::host::WaitForStop();
    input.Wake();
    input.JoinReader(commands);

    Print("stopping");
    api.Stop();
    server.join();
    api.Destroy();
    int32_t ended = startResult.load();
    std::string endText = Describe(api, ended);
    // Unloading removes the root folder with the placeholders; then the staging folder goes.
    library.Unload();
    removeStaging();
    if (ended != 0) {
        PrintFailure("Start ended with " + endText, HintFor(ended));
        return 1;
    }
    return exitCode;
}
