// vantry-host: what a host application does with the library, as a command
// a person can run. It loads the library at run time, serves a staging
// folder of its own as the root, shares the folders and files it is given,
// prints every event, and shuts down cleanly on Ctrl-C or SIGTERM.
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/drive_paths.h"
#include "platform/sockets.h"
#include "vantryserver.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = R"(usage: vantry-host [options]

Serves files to one NFS version 3 client through the Vantry library.

  --library PATH        the library to load (default: $VANTRY_LIBRARY, else the built one)
  --address IP          IPv4 address to listen on (default 127.0.0.1)
  --portmap-port N      PORTMAP port (default 111; NFS and MOUNT ports are found from 52049 and 51058)
  --alias PATH          the export path clients mount for the root (default /)
  --share NAME=PATH     share the file or folder PATH as NAME at the top of the tree (repeatable)
  --staging DIR         staging folder for the root (default: a new folder under $TMPDIR or /tmp);
                        the library removes its content at unload, so never give a folder of yours
  --allow FP            allow the client whose certificate has this SHA-256 fingerprint
                        (repeatable; 64 hex digits, or AB:CD:... as openssl prints it)
  --trace               switch the console trace of the RPC programs on
  --help                show this text

While running, standard input takes commands, one per line:
  share NAME=PATH       share one more item
  unshare NAME          take an item back
  allow FP              allow one more client fingerprint
  quit                  stop the server and exit

Paths are ordinary POSIX paths; they reach the library as drive paths
(C: is /, or as VANTRY_DRIVES maps, for example VANTRY_DRIVES=C=/,D=/mnt/data).
Each event the library sends is printed as a line starting with "event: ".
Ctrl-C or SIGTERM stops the server and exits with status 0.

Every connection runs inside TLS 1.2, and only clients whose certificate
fingerprint is allowed get an answer. The program prints its own
fingerprint at start ("local fingerprint: ..."); the library makes a new key
at every start. A client key, certificate and fingerprint can be made with:
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 365 \
      -subj /CN=my-client -keyout client.key -out client.crt
  openssl x509 -in client.crt -noout -fingerprint -sha256
and allowed with --allow (or "allow FP" while running). A plain NFS client
reaches the server through a TLS tunnel, for example one socat per port:
  socat TCP-LISTEN:2049,fork,reuseaddr \
      OPENSSL:127.0.0.1:NFSPORT,cert=client.crt,key=client.key,verify=0
The marker file <app data>/Lumaro/cert/ssl_disable (app data: $APPDATA, else
$XDG_CONFIG_HOME, else ~/.config) switches TLS off at load;
<app data>/Lumaro/logs/debug switches the library's log on.
)";

struct Api {
    decltype(&::Init) Init = nullptr;
    decltype(&::Start) Start = nullptr;
    decltype(&::Stop) Stop = nullptr;
    decltype(&::Destroy) Destroy = nullptr;
    decltype(&::Share) Share = nullptr;
    decltype(&::Unshare) Unshare = nullptr;
    decltype(&::SetCallbackFunction) SetCallbackFunction = nullptr;
    decltype(&::LogOnOff) LogOnOff = nullptr;
    decltype(&::GetVantryServerErrorInfo) GetVantryServerErrorInfo = nullptr;
    decltype(&::GetCertFp) GetCertFp = nullptr;
    decltype(&::SetPeerCertFp) SetPeerCertFp = nullptr;
};

struct Options {
    std::string library;
    std::string address = "127.0.0.1";
    uint32_t portmapPort = 111;
    std::string alias = "/";
    std::vector<std::string> shares;
    std::vector<std::string> allowed;
    std::string staging;
    bool trace = false;
};

std::mutex gOutputMutex;

void Print(const std::string& line) {
    std::lock_guard lock(gOutputMutex);
    std::cout << line << std::endl;
}

int32_t OnEvent(const char* text) {
    Print(std::string("event: ") + text);
    return 0;  // admit every client
}

std::string Describe(const Api& api, int64_t code) {
    return std::to_string(code) + " (" + api.GetVantryServerErrorInfo(uint32_t(code)) + ")";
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
#ifdef VANTRY_DEFAULT_LIBRARY
    if (options.library.empty()) options.library = VANTRY_DEFAULT_LIBRARY;
#endif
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
            std::cout << kUsage;
            *exitCode = 0;
            return std::nullopt;
        } else if (arg == "--trace") {
            options.trace = true;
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

bool LoadApi(const std::string& path, Api* api, void** loaded) {
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    *loaded = handle;
    if (handle == nullptr) {
        std::cerr << "vantry-host: cannot load " << path << ": " << dlerror() << "\n";
        return false;
    }
    auto resolve = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(handle, name));
        if (function == nullptr) std::cerr << "vantry-host: " << path << " lacks " << name << "\n";
        return function != nullptr;
    };
    return resolve(api->Init, "Init") && resolve(api->Start, "Start") && resolve(api->Stop, "Stop") &&
           resolve(api->Destroy, "Destroy") && resolve(api->Share, "Share") && resolve(api->Unshare, "Unshare") &&
           resolve(api->SetCallbackFunction, "SetCallbackFunction") && resolve(api->LogOnOff, "LogOnOff") &&
           resolve(api->GetVantryServerErrorInfo, "GetVantryServerErrorInfo") &&
           resolve(api->GetCertFp, "GetCertFp") && resolve(api->SetPeerCertFp, "SetPeerCertFp");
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

std::u16string Wide(const std::string& utf8) {
    std::u16string out;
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
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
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
            Print("share: expected NAME=PATH, got '" + request + "'");
            return false;
        }
        std::string name = request.substr(0, eq);
        if (name.find_first_of("/\\") != std::string::npos || name == "." || name == "..") {
            Print("share: a name is one path component: '" + name + "'");
            return false;
        }
        std::error_code error;
        fs::path real = fs::absolute(request.substr(eq + 1), error);
        struct stat st{};
        if (error || ::stat(real.c_str(), &st) != 0) {
            Print("share: " + real.string() + ": " + std::strerror(errno));
            return false;
        }
        std::optional<std::string> drivePath = vantry::platform::FromNativePath(real.lexically_normal().string());
        if (!drivePath) {
            Print("share: " + real.string() + " lies on no mapped drive (see VANTRY_DRIVES)");
            return false;
        }
        fs::path placeholder = root_ / name;
        bool folder = S_ISDIR(st.st_mode);
        if (folder ? !fs::create_directory(placeholder, error) && !fs::is_directory(placeholder)
                   : !fs::exists(placeholder) && !CreateEmptyFile(placeholder)) {
            Print("share: cannot create the placeholder " + placeholder.string());
            return false;
        }
        std::string sharePath = "\\share\\" + name;
        int64_t code = api_.Share(Wide(name).c_str(), Wide(*drivePath).c_str(), Wide(sharePath).c_str());
        Print("share " + name + " = " + *drivePath + ": " + Describe(api_, code));
        if (code != 0) {
            fs::remove(placeholder, error);
            return false;
        }
        return true;
    }

    void Remove(const std::string& name) {
        std::string sharePath = "\\share\\" + name;
        int64_t code = api_.Unshare(Wide(sharePath).c_str());
        Print("unshare " + name + ": " + Describe(api_, code));
        if (code == 0 && name.find_first_of("/\\") == std::string::npos && name != "." && name != "..") {
            std::error_code error;
            fs::remove(root_ / name, error);  // an empty placeholder only; a non-empty folder stays
        }
    }

private:
    static bool CreateEmptyFile(const fs::path& path) {
        FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) return false;
        std::fclose(file);
        return true;
    }
    const Api& api_;
    fs::path root_;
};

void ReadCommands(const Api& api, Shares& shares, std::atomic<bool>& stopping, int wakeFd) {
    std::string line;
    while (!stopping.load()) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if (!std::getline(std::cin, line)) return;  // end of input: keep serving until a signal
        std::istringstream words(line);
        std::string command, argument;
        words >> command >> argument;
        if (command == "share" && !argument.empty()) shares.Add(argument);
        else if (command == "unshare" && !argument.empty()) shares.Remove(argument);
        else if (command == "allow" && !argument.empty()) Allow(api, argument);
        else if (command == "quit") { ::kill(::getpid(), SIGTERM); return; }
        else if (!command.empty()) Print("commands: share NAME=PATH, unshare NAME, allow FP, quit");
    }
}

// Asks the server's PORTMAP for a program's port (GETPORT over TCP); 0 when
// it cannot be learnt.
uint32_t AskPortmap(const std::string& address, uint32_t portmapPort, uint32_t program) {
    using vantry::platform::TcpSocket;
    TcpSocket socket = TcpSocket::Create();
    vantry::platform::SocketAddress server;
    if (!socket.Valid() || !vantry::platform::ParseDottedIpv4(address.c_str(), &server.address)) return 0;
    if (server.address == 0) vantry::platform::ParseDottedIpv4("127.0.0.1", &server.address);
    server.port = vantry::platform::HostToNetwork16(uint16_t(portmapPort));
    if (!socket.Connect(server)) return 0;
    // mark, xid, CALL, RPC 2, PORTMAP 2 GETPORT, AUTH_NONE twice, program, version, TCP, port
    const uint32_t call[] = {0x80000038u, 1, 0, 2, 100000, 2, 3, 0, 0, 0, 0, program, 3, 6, 0};
    uint8_t bytes[sizeof call];
    for (size_t i = 0; i < std::size(call); ++i)
        for (int b = 0; b < 4; ++b) bytes[4 * i + b] = uint8_t(call[i] >> (24 - 8 * b));
    if (socket.SendAll(bytes, sizeof bytes) != int32_t(sizeof bytes)) return 0;
    uint8_t reply[32];  // mark, xid, REPLY, accepted, verifier (2 words), status, port
    if (socket.ReceiveExact(reply, sizeof reply) != int32_t(sizeof reply)) return 0;
    auto word = [&](int i) {
        return uint32_t(reply[4 * i]) << 24 | uint32_t(reply[4 * i + 1]) << 16 | uint32_t(reply[4 * i + 2]) << 8 |
               reply[4 * i + 3];
    };
    return word(6) == 0 ? word(7) : 0;
}

fs::path MakeStagingFolder(const std::string& chosen) {
    if (!chosen.empty()) return fs::absolute(chosen);
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    return base / ("vantry-host-" + std::to_string(::getuid()) + "-" + std::to_string(::getpid()));
}

}  // namespace

int main(int argc, char** argv) {
    int exitCode = 0;
    std::optional<Options> options = ParseOptions(argc, argv, &exitCode);
    if (!options) return exitCode;

    Api api;
    void* library = nullptr;
    if (!LoadApi(options->library, &api, &library)) return 1;

    // Signals are taken by sigwait on the main thread, so Stop never runs in a handler.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);  // Start ending by itself
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    fs::path staging = MakeStagingFolder(options->staging);
    fs::path rootFolder = staging / "share";
    std::error_code error;
    fs::create_directories(rootFolder, error);
    if (error) {
        std::cerr << "vantry-host: cannot create the staging folder " << rootFolder << ": " << error.message() << "\n";
        return 1;
    }
    std::optional<std::string> baseFolder = vantry::platform::FromNativePath(staging.string() + "/");
    if (!baseFolder) {
        std::cerr << "vantry-host: the staging folder lies on no mapped drive (see VANTRY_DRIVES)\n";
        return 1;
    }

    int32_t code = api.Init(options->address.c_str(), options->portmapPort, baseFolder->c_str());
    if (code != 0) {
        std::cerr << "vantry-host: Init failed: " << Describe(api, code) << "\n";
        return 1;
    }
    api.SetCallbackFunction(OnEvent);
    char fingerprint[65] = {};
    int32_t fpCode = api.GetCertFp(fingerprint, sizeof fingerprint);
    Print(fpCode == 0 ? std::string("local fingerprint: ") + fingerprint
                      : "local fingerprint: none (" + Describe(api, fpCode) + ")");
    for (const std::string& allowed : options->allowed) Allow(api, allowed);

    std::atomic<int32_t> startResult{-1};
    std::atomic<bool> startEnded{false};
    std::thread server([&] {
        startResult = api.Start("\\share\\", options->alias.c_str());
        startEnded = true;
        ::kill(::getpid(), SIGUSR1);  // wake the main thread if Start ends by itself
    });

    // Start blocks while it runs; wait until it is running or has failed.
    while (!startEnded.load()) {
        if (api.Share(u"probe", u"", u"") != VANTRY_SHARE_NOT_STARTED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (startEnded.load() && startResult.load() != 0) {
        server.join();
        std::cerr << "vantry-host: Start failed: " << Describe(api, startResult.load()) << "\n";
        api.Destroy();
        return 1;
    }
    if (options->trace) api.LogOnOff(1);
    uint32_t nfsPort = AskPortmap(options->address, options->portmapPort, 100003);
    uint32_t mountPort = AskPortmap(options->address, options->portmapPort, 100005);
    Print("serving " + rootFolder.string() + " as " + options->alias + " (PORTMAP " + options->address + ":" +
          std::to_string(options->portmapPort) + ", NFS port " + std::to_string(nfsPort) + ", MOUNT port " +
          std::to_string(mountPort) + ")");
    Print("try: nfs-ls \"nfs://" + options->address + options->alias + "?version=3&nfsport=" + std::to_string(nfsPort) +
          "&mountport=" + std::to_string(mountPort) + "\"");

    Shares shares(api, rootFolder);
    bool sharesOk = true;
    for (const std::string& request : options->shares) sharesOk = shares.Add(request) && sharesOk;
    if (!sharesOk) ::kill(::getpid(), SIGTERM);  // a share asked for on the command line failed

    int wake[2] = {-1, -1};
    if (::pipe(wake) != 0) return 1;
    std::atomic<bool> stopping{false};
    std::thread commands([&] { ReadCommands(api, shares, stopping, wake[0]); });

    int signal = 0;
    sigwait(&signals, &signal);
    stopping = true;
    if (::write(wake[1], "x", 1) < 0) {
    }
    commands.join();

    Print("stopping");
    api.Stop();
    server.join();
    api.Destroy();
    ::close(wake[0]);
    ::close(wake[1]);
    int32_t ended = startResult.load();
    std::string endText = Describe(api, ended);
    // Unloading removes the root folder with the placeholders; then the staging folder goes.
    dlclose(library);
    if (options->staging.empty()) fs::remove(staging, error);
    if (ended != 0) {
        std::cerr << "vantry-host: Start ended with " << endText << "\n";
        return 1;
    }
    return sharesOk ? 0 : 1;
}
