/*
 * Turns the command line into an Options value, or into an exit code with the reason already
 * printed. ParseOptions walks the arguments once from left to right, starting from a library named
 * by the environment or found by DefaultLibrary, and has alias and fingerprint values judged by
 * AliasProblem and AllowedFingerprint before it keeps them. FingerprintPart and AllowedFingerprint
 * also serve the allow command on standard input, so both ways in accept the same forms. The help
 * text is a template that Usage fills from kSystemWords.
 */
#include "host_options.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include "host_system.h"
#include "security/fingerprint_text.h"

namespace vantry::host {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = R"(usage: vantry-host [options]

Serves files to one NFS version 3 client through the Vantry library.
Its PORTMAP port is 20111 unless --portmap-port says otherwise.

  --library PATH        the library to load (default: @LIBRARY_VARIABLE@, else the installed @LIBRARY_FILE@)
  --address IP          IPv4 address to listen on (default 127.0.0.1)
  --portmap-port N      PORTMAP port (default 20111, which an ordinary user may open; the standard 111
                        needs root and is rpcbind's where that runs; NFS and MOUNT take the first free
                        ports from 52049 and 51058, or from the ones the last run took, printed at start)
  --alias PATH          the export path clients mount for the root (default /): a name clients see,
                        such as / or /docs, not a folder of this machine (share folders with --share)
  --share NAME=PATH     share the file or folder PATH as NAME at the top of the tree (repeatable)
  --staging DIR         staging folder for the root (default: a new folder under @STAGING_BASE@);
                        its share folder and everything in it go at quit, so never give a folder of yours
  --allow FP            allow the client whose certificate has this SHA-256 fingerprint (repeatable;
                        64 hex digits, AB:CD:..., or the line openssl x509 -fingerprint -sha256 prints)
  --client-dir DIR      with TLS on, the folder where the client's client.crt and client.key lie and
                        where the server's certificate is saved for the tunnels (default: the current folder)
  --keep-certificate    keep the server's key and certificate across starts (in <app data>/Lumaro/cert/,
                        the key readable by you alone), with the listen address in the certificate, and
                        print what Linux's kernel client needs to mount with TLS and no tunnel
                        (the same as VANTRY_KEEP_SERVER_CERTIFICATE=1 in the environment)
  --trace               switch the console trace of the RPC programs on
  --json                print one JSON object a line on standard output (for scripts)
  --help                show this text

While running, standard input takes commands, one per line:
  share NAME=PATH       share one more item (PATH is the rest of the line, blanks and all)
  unshare NAME          take an item back
  allow FP              allow one more client fingerprint (any form --allow takes)
  quit                  stop the server and exit

@PATHS_NOTE@
At start the program asks the server's PORTMAP for the NFS and MOUNT ports
(inside TLS, with a key and certificate of its own made in memory at start,
never written, whose fingerprint it allows; in plain text when the server
completes no TLS handshake, TLS being switched off). It prints, in this
order: an "allowed ..." line for each --allow; the Connect events of its own
PORTMAP queries; the line 'serving ... (PORTMAP ..., NFS port ..., MOUNT
port ...)'; what a client on this machine runs to list the share (with TLS
off one nfs-ls line; with TLS on one socat tunnel a port, nfs-ls through
them, and the stunnel alternative); "local fingerprint: ..."; how to allow a
client; then the outcome of each --share. Each event the library sends is
printed as a line starting with "event: "; with --json each event is printed
as the library's JSON text, and every other line is a JSON object too
("type" : "Ready", "Share", "Unshare" or "Message").
Every failure is printed with the library's result text and a hint on
standard error, and the program exits with a non-zero status.
@STOP_REQUESTS@ stops the server and exits with status 0.

Every connection runs inside TLS 1.2, and only clients whose certificate
fingerprint is allowed get an answer; the clients check the server the same
way. The library makes a new key at every start unless it keeps one
(--keep-certificate). A client key, certificate and fingerprint can be made
with:
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 365 \
      -subj /CN=my-client -keyout client.key -out client.crt
  openssl x509 -in client.crt -noout -fingerprint -sha256
and allowed with --allow (or "allow FP" while running). The program saves
the certificate the server showed it at start (checked against the
library's fingerprint, the "local fingerprint" line) in the client folder
as vantry-server-<first 16 digits of the fingerprint>.crt, with a stunnel
configuration beside it (.stunnel.conf), never over a file that is there
already, and removes both at quit. A plain NFS client reaches the server
through a TLS tunnel, one socat a port, run in the client folder as the
start-up lines show:
  socat TCP-LISTEN:LOCALPORT,bind=127.0.0.1,reuseaddr,fork \
      OPENSSL:127.0.0.1:NFSPORT,cert=client.crt,key=client.key,cafile=vantry-server-....crt,commonname=Nadrix,verify=1
(the tunnel refuses a server with any other certificate), or with
  stunnel vantry-server-....stunnel.conf

Linux's kernel client (Linux 6.5 or later with tlshd of ktls-utils) mounts
with TLS and no tunnel (xprtsec=mtls) when the server keeps its certificate
(--keep-certificate): tlshd checks the server against a trust store and the
address it mounts against the certificate's names, so the certificate must
last. The key is made once; the certificate is made again with the same key
when the listen address or host name changes (valid ten years; a changed
certificate must be copied to the client again). The program then prints,
after the tunnel lines, what to run as root on the client: copy the saved
vantry-server-....crt to /etc/tlshd/vantry-server.pem, make the client's key
and certificate, put them in /etc/tlshd.conf:
  [authenticate.client]
  x509.truststore= /etc/tlshd/vantry-server.pem
  x509.certificate= /etc/tlshd/client.pem
  x509.private_key= /etc/tlshd/client.key
restart tlshd, allow the client's fingerprint here, and mount:
  mount -t nfs -o vers=3,proto=tcp,mountproto=tcp,nolock,xprtsec=mtls,port=NFSPORT,mountport=MOUNTPORT SERVER:/ /mnt/vantry
The marker file <app data>/Lumaro/cert/ssl_disable (app data: @APP_DATA@)
switches TLS off at load; server.key and server.crt beside it are the kept
pair (remove both for a new key);
<app data>/Lumaro/logs/debug switches the library's log on.
)";

// The help text in this system's words.
std::string Usage() {
    const SystemWords& words = kSystemWords;
    // The marks are filled in this order over the whole text, so a fill that itself held a later
    // mark would have that mark replaced too.
    const std::pair<const char*, const char*> fills[] = {
        {"@LIBRARY_VARIABLE@", words.libraryVariable}, {"@LIBRARY_FILE@", kLibraryFileName},
        {"@STAGING_BASE@", words.stagingBase},         {"@PATHS_NOTE@", words.pathsNote},
        {"@STOP_REQUESTS@", words.stopRequests},       {"@APP_DATA@", words.appData}};
    std::string text = kUsage;
    // The search goes on behind the text just put in: were it to start at the same place, a fill
    // containing its own mark would be found again and again without end. A mark may stand in the
    // text several times or not at all.
    for (const auto& [mark, fill] : fills)
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + std::strlen(fill)))
            text.replace(at, std::strlen(mark), fill);
    return text;
}

// The library to load when none is given: the installed one beside an
// installed program, else the one built with it.
std::string DefaultLibrary() {
    // With an error code given, fs::exists answers false instead of throwing when a path cannot be
    // examined, and the search moves on to the next candidate.
    std::error_code error;
#ifdef VANTRY_INSTALLED_LIBRARY
    fs::path self = OwnExecutable();
    if (!self.empty()) {
        // A relative path is taken from the program's own folder, not from the current one, so it
        // holds wherever the program is started. For example, ../lib/x seen from /opt/v/bin
        // becomes /opt/v/lib/x; the folding works on the text alone and follows no links.
        fs::path installed = (self.parent_path() / VANTRY_INSTALLED_LIBRARY).lexically_normal();
        if (fs::exists(installed, error)) return Utf8Of(installed);
    }
#endif
#ifdef VANTRY_DEFAULT_LIBRARY
    if (fs::exists(PathOfUtf8(VANTRY_DEFAULT_LIBRARY), error)) return VANTRY_DEFAULT_LIBRARY;
#endif
    // Returned without a look at the disk, so a missing library shows only when it is loaded.
    return kLibraryFileName;  // through the system's library search
}

// Why a text cannot be an export path, or nothing: "/" followed by names
// separated by "/", none of them empty, "." or "..", and no "\" (a drive or
// Windows path is no export path).
// An empty one is the library's to refuse (Start's result 3).
std::optional<std::string> AliasProblem(const std::string& alias) {
    if (alias.empty()) return std::nullopt;
    if (alias[0] != '/') return "it must begin with /";
    if (alias.find('\\') != std::string::npos) return "it takes / between names, never \\";
    // The unsigned type matters: where char is signed, the bytes of a UTF-8 letter are negative
    // and would pass for control characters.
    for (unsigned char c : alias)
        if (c < 0x20) return "it holds a control character";
    // The root has no names; the loop below would see one empty name in it and refuse it.
    if (alias == "/") return std::nullopt;
    std::string_view rest(alias);
    rest.remove_prefix(1);
    // One slash at the end is forgiven: "/docs/" is checked as "docs". With "/docs//" a slash is
    // left over, and the empty name behind it is refused. Only this view is shortened; the caller
    // keeps the alias as typed.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // In "docs/a" the names lie at 0 to 4 and 5 to 6, then start is 7 and the loop ends. The "<="
    // is for a text such as "docs/": start reaches 5, equal to the size, and one more round finds
    // the empty last name.
    for (size_t start = 0; start <= rest.size();) {
        // The last name has no slash behind it, so find gives npos; std::min turns that into the
        // end of the text. Without it, end + 1 would wrap to 0 and the loop would start over.
        const size_t end = std::min(rest.find('/', start), rest.size());
        const std::string_view name = rest.substr(start, end - start);
        if (name.empty() || name == "." || name == "..") return "its names must not be empty, . or ..";
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// Cuts but does not judge: a text that is no fingerprint comes back trimmed, and a blank one comes
// back empty. Digits keep their case and colons, because Allow hands this part to the library as
// it stands.
std::string FingerprintPart(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    std::string part = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    // openssl 3 prints "sha256 Fingerprint=", openssl 1.1 "SHA256 Fingerprint=".
    constexpr std::string_view kPrinted = "sha256 fingerprint=";
    // Something must follow the 19 characters of the prefix; a prefix alone is left in place and
    // not turned into an empty text.
    if (part.size() > kPrinted.size()) {
        std::string head = part.substr(0, kPrinted.size());
        // Only the copy in head is lowered, for the comparison. The cast is needed because
        // std::tolower is undefined for negative values other than EOF.
        for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (head == kPrinted) part.erase(0, kPrinted.size());
    }
    return part;
}

// NormalFingerprint does all the judging. ParseOptions only asks whether there is a result, while
// Allow also prints the normal form.
std::optional<std::string> AllowedFingerprint(const std::string& text) {
    return security::NormalFingerprint(FingerprintPart(text));
}

// Stops at the first problem or at --help, so order counts: "--help --bogus" prints the help and
// gives 0, "--bogus --help" gives 2. Every way out writes *exitCode, also the one that returns
// options, so the pointer must be valid.
std::optional<Options> ParseOptions(int argc, char** argv, int* exitCode) {
    Options options;
    if (const char* library = std::getenv("VANTRY_LIBRARY")) options.library = library;
    // Covers a variable that is unset as well as one set to nothing. The default is looked up
    // before the arguments are read, and a --library among them still replaces it.
    if (options.library.empty()) options.library = DefaultLibrary();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Holds i by reference, so taking a value also moves the loop past it: in "--alias /docs
        // --json" i goes from 1 to 2, and the loop continues at 3. The next argument is taken
        // whatever it looks like, so "--staging --json" names a folder "--json".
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
            // A switch has no value: v is still empty here, and the tests below are for options
            // that read *v.
            continue;
        } else if (arg == "--keep-certificate") {
            options.keepCertificate = true;
            continue;
        } else if (arg == "--json") {
            options.json = true;
            continue;
        } else if (arg == "--library" || arg == "--address" || arg == "--portmap-port" || arg == "--alias" ||
                   arg == "--share" || arg == "--staging" || arg == "--allow" || arg == "--client-dir") {
            // An option with a value must stand both in the list above and in a test below.
            // Missing above, it is reported as unknown; missing below, its value is dropped
            // silently.
            v = value(arg.c_str());
            if (!v) {
                *exitCode = 2;
                return std::nullopt;
            }
        } else {
            std::cerr << "vantry-host: unknown option " << arg << " (see --help)\n";
            *exitCode = 2;
            return std::nullopt;
        }
        // From here on v holds a value. When an option is repeated the last value wins, except for
        // --share and --allow, which collect theirs in order.
        if (arg == "--library") options.library = *v;
        if (arg == "--address") options.address = *v;
        if (arg == "--alias") {
            if (std::optional<std::string> problem = AliasProblem(*v)) {
                std::cerr << "vantry-host: --alias takes the export path clients mount, such as / or /docs: "
                          << *problem << "\n";
                *exitCode = 2;
                return std::nullopt;
            }
            options.alias = *v;
        }
        // Kept as typed; whether it has the form NAME=PATH is not checked here.
        if (arg == "--share") options.shares.push_back(*v);
        if (arg == "--allow") {
            if (!AllowedFingerprint(*v)) {
                std::cerr << "vantry-host: --allow needs a SHA-256 fingerprint (64 hex digits or AB:CD:...)\n";
                *exitCode = 2;
                return std::nullopt;
            }
            // The text is stored as typed, prefix and colons included, not in the normal form the
            // check produced.
            options.allowed.push_back(*v);
        }
        if (arg == "--staging") options.staging = *v;
        if (arg == "--client-dir") options.clientDir = *v;
        if (arg == "--portmap-port") {
            char* end = nullptr;
            unsigned long port = std::strtoul(v->c_str(), &end, 10);
            // No digit read leaves end at the start, and "20111x" leaves it at the x; both are
            // refused. A number too large for the type comes back as its maximum, which the upper
            // bound refuses. Base 10 reads "0111" as 111, not as octal.
            if (end == v->c_str() || *end != '\0' || port == 0 || port > 65535) {
                std::cerr << "vantry-host: --portmap-port needs a port from 1 to 65535\n";
                *exitCode = 2;
                return std::nullopt;
            }
            // The range check above makes this narrowing lossless.
            options.portmapPort = uint32_t(port);
        }
    }
    // Has to come after the loop, since an empty value given to --library replaces the default
    // chosen before it.
    if (options.library.empty()) {
        std::cerr << "vantry-host: no library given (--library)\n";
        *exitCode = 2;
        return std::nullopt;
    }
    *exitCode = 0;
    return options;
}

}  // namespace vantry::host
