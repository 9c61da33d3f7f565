// The reference host program, run as a person runs it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "library_fixture.h"
#include "support/tls_peer.h"

extern char** environ;

namespace {
using namespace vantry::test;
namespace fs = std::filesystem;

// A host program in the background (vantry-host, or the example host) with
// its output in a file.
class HostProcess {
public:
    explicit HostProcess(std::vector<std::string> arguments, bool commandPipe = false,
                         const char* program = VANTRY_HOST_PATH)
        : log_(fs::temp_directory_path() / ("vantry-host-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(gLogCount++) + ".log")) {
        int pipeFds[2] = {-1, -1};
        if (commandPipe && ::pipe(pipeFds) == 0) commands_ = pipeFds[1];
        std::vector<char*> argv;
        arguments.insert(arguments.begin(), program);
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (commandPipe) {
            posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
            posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
        } else {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (commandPipe) ::close(pipeFds[0]);
    }
    void Command(const std::string& line) {
        std::string text = line + "\n";
        ASSERT_EQ(::write(commands_, text.data(), text.size()), ssize_t(text.size()));
    }
    ~HostProcess() {
        if (commands_ >= 0) ::close(commands_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        fs::remove(log_);
    }
    // Exit status after the signal, or -1.
    int Signal(int signal) {
        ::kill(pid_, signal);
        return Wait();
    }
    // The bounds here are generous: a loaded machine may take seconds to
    // make the program's keys, and a bound costs nothing when the program is quick.
    int Wait() {
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    std::string Output() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool WaitForOutput(const std::string& text) { return WaitForOutputCount(text, 1); }
    bool WaitForOutputCount(const std::string& text, int count) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            int seen = 0;
            const std::string output = Output();
            for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++seen;
            if (seen >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Waits for the first of the texts to show; its index, or -1.
    int WaitForOneOf(const std::vector<std::string>& texts) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            const std::string output = Output();
            for (size_t i = 0; i < texts.size(); ++i)
                if (output.find(texts[i]) != std::string::npos) return int(i);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    static inline int gLogCount = 0;  // two at once write two logs
    pid_t pid_ = -1;
    int commands_ = -1;
    fs::path log_;
};

// A host program on a free PORTMAP port, once its server runs (it printed
// its local fingerprint) or failed. A port found free can be taken by another
// process before the server binds it: then the program fails with 5, and it
// is run again on another port.
std::unique_ptr<HostProcess> RunningHost(const std::vector<std::string>& arguments, bool commandPipe = false) {
    std::unique_ptr<HostProcess> host;
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::vector<std::string> all = {"--portmap-port", std::to_string(FreePort())};
        all.insert(all.end(), arguments.begin(), arguments.end());
        host = std::make_unique<HostProcess>(all, commandPipe);
        if (host->WaitForOneOf({"local fingerprint: ", "Start failed: "}) != 1 ||
            host->Output().find("Start failed: 5 ") == std::string::npos)
            break;
    }
    return host;
}

// A port field of the JSON start-up banner, or 0.
uint32_t GetPortFromBanner(const std::string& output, const std::string& field) {
    size_t at = output.find("\"" + field + "\" : ");
    return at == std::string::npos ? 0 : uint32_t(std::stoul(output.substr(at + field.size() + 5)));
}

TEST(HostProgram, HelpExplainsEveryOption) {
    CommandResult r = RunCommand(std::string(VANTRY_HOST_PATH) + " --help");
    EXPECT_EQ(r.status, 0);
    for (const char* option : {"--library", "--address", "--portmap-port", "--alias", "--share", "--staging", "--allow", "--json",
                               "--trace", "--client-dir", "--help", "allow FP", "openssl req -x509", "openssl x509", "-fingerprint -sha256",
                               "cafile=", "verify=1", "stunnel vantry-server-", "ssl_disable",
                               "--keep-certificate", "[authenticate.client]", "x509.truststore= ", "x509.certificate= ",
                               "x509.private_key= ", "xprtsec=mtls", "server.key"})
        EXPECT_NE(r.output.find(option), std::string::npos) << option;
}

TEST(HostProgram, BadUseFailsWithAReason) {
    CommandResult unknown = RunCommand(std::string(VANTRY_HOST_PATH) + " --bogus");
    EXPECT_NE(unknown.status, 0);
    EXPECT_NE(unknown.output.find("unknown option"), std::string::npos);
    CommandResult noLibrary = RunCommand(std::string(VANTRY_HOST_PATH) + " --library /nonexistent/lib.so");
    EXPECT_NE(noLibrary.status, 0);
    EXPECT_NE(noLibrary.output.find("cannot load"), std::string::npos);
    for (const char* fingerprint : {"abc", "zz" /* not hex */, "AB:CD", "ABC:D"}) {
        CommandResult bad = RunCommand(std::string(VANTRY_HOST_PATH) + " --allow " + fingerprint);
        EXPECT_EQ(bad.status, 2) << fingerprint;
        EXPECT_NE(bad.output.find("--allow needs a SHA-256 fingerprint"), std::string::npos) << bad.output;
    }
    // An alias is an export path: what cannot be one is refused before anything starts.
    struct AliasCase { const char* alias; const char* reason; };
    for (AliasCase c : {AliasCase{"docs", "it must begin with /"}, AliasCase{"C:\\\\Users\\\\me", "it must begin with /"},
                        AliasCase{"/a\\\\b", "never \\"}, AliasCase{"/a//b", "must not be empty, . or .."},
                        AliasCase{"/a/../b", "must not be empty, . or .."}, AliasCase{"/.", "must not be empty, . or .."}}) {
        CommandResult bad = RunCommand(std::string(VANTRY_HOST_PATH) + " --alias '" + c.alias + "'");
        EXPECT_EQ(bad.status, 2) << c.alias << bad.output;
        EXPECT_NE(bad.output.find("--alias takes the export path clients mount, such as / or /docs: "),
                  std::string::npos) << bad.output;
        EXPECT_NE(bad.output.find(c.reason), std::string::npos) << c.alias << bad.output;
    }
}

// The help says the PORTMAP port at its top, one an ordinary user may open.
TEST(HostProgram, HelpSaysThePortmapPortFirst) {
    CommandResult r = RunCommand(std::string(VANTRY_HOST_PATH) + " --help");
    EXPECT_EQ(r.status, 0);
    const size_t said = r.output.find("Its PORTMAP port is 20111 unless --portmap-port says otherwise.");
    EXPECT_NE(said, std::string::npos) << r.output;
    EXPECT_LT(said, r.output.find("--library")) << "before the options";
}

// An alias that names a local folder is taken as what it is, an export path,
// and the program says so; a file shared at the top is printed with the
// URL libnfs fetches it by, and that URL works.
TEST(HostProgram, SaysWhatALocalAliasIsAndHowATopFileIsFetched) {
    if (CommandOutput("command -v nfs-cat").empty()) GTEST_SKIP() << "nfs-cat is not installed";
    TempFolder local("vantry-host-alias-");
    std::ofstream(local.Path() / "top.txt") << "top file";
    std::unique_ptr<HostProcess> running =
        RunningHost({"--alias", local.Text(), "--share", "top.txt=" + (local.Path() / "top.txt").string()});
    HostProcess& host = *running;
    ASSERT_TRUE(host.WaitForOutput("share top.txt = ")) << host.Output();
    EXPECT_NE(host.Output().find("note: --alias " + local.Text() + " is the path clients mount for the root"),
              std::string::npos)
        << host.Output();
    ASSERT_TRUE(host.WaitForOutput(" as nfs://HOST" + local.Text() + "/top.txt\n")) << host.Output();
    std::smatch ports;
    const std::string output = host.Output();
    ASSERT_TRUE(std::regex_search(output, ports, std::regex(R"(NFS port (\d+), MOUNT port (\d+))"))) << output;
    const std::string query = "?version=3&nfsport=" + ports[1].str() + "&mountport=" + ports[2].str();
    // The alias is the root here: the printed form with the alias as the export.
    EXPECT_EQ(CommandOutput("timeout 60 nfs-cat 'nfs://127.0.0.1" + local.Text() + "/top.txt" + query + "'"), "top file");
    EXPECT_EQ(host.Signal(SIGTERM), 0) << host.Output();

    // With the alias "/", the export in the URL is "/" itself: two slashes.
    std::unique_ptr<HostProcess> atRoot = RunningHost({"--share", "top.txt=" + (local.Path() / "top.txt").string()});
    ASSERT_TRUE(atRoot->WaitForOutput(" as nfs://HOST//top.txt (two slashes")) << atRoot->Output();
    const std::string rootOutput = atRoot->Output();
    ASSERT_TRUE(std::regex_search(rootOutput, ports, std::regex(R"(NFS port (\d+), MOUNT port (\d+))"))) << rootOutput;
    const std::string rootQuery = "?version=3&nfsport=" + ports[1].str() + "&mountport=" + ports[2].str();
    EXPECT_EQ(CommandOutput("timeout 60 nfs-cat 'nfs://127.0.0.1//top.txt" + rootQuery + "'"), "top file");
    EXPECT_EQ(atRoot->Signal(SIGTERM), 0) << atRoot->Output();
}

// A --staging whose parents are missing: the program makes them, and at quit
// removes every folder it made (a folder that was there stays).
TEST(HostProgram, StagingFoldersItMadeAreGoneAfterQuit) {
    TempFolder above("vantry-host-made-");
    const fs::path staging = above.Path() / "one" / "two" / "staging";
    std::unique_ptr<HostProcess> running = RunningHost({"--staging", staging.string()}, true);
    HostProcess& host = *running;
    ASSERT_TRUE(host.WaitForOutput("local fingerprint: ")) << host.Output();
    EXPECT_TRUE(fs::is_directory(staging / "share"));
    host.Command("quit");
    EXPECT_EQ(host.Wait(), 0) << host.Output();
    EXPECT_FALSE(fs::exists(above.Path() / "one")) << "left behind";
    EXPECT_TRUE(fs::is_directory(above.Path()));
}

TEST(HostProgram, PrintsItsFingerprintAndAllowsPeersInBothForms) {
    const std::string plain = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string colon;
    for (size_t i = 0; i < plain.size(); i += 2) {
        if (!colon.empty()) colon += ':';
        colon += char(std::toupper(plain[i]));
        colon += char(std::toupper(plain[i + 1]));
    }
    std::string other = plain;
    std::reverse(other.begin(), other.end());
    ClientIdentity client;  // and the line openssl prints for a real certificate, blanks and all
    const std::string printed = CommandOutput("openssl x509 -noout -fingerprint -sha256 -in " + client.CertPath());
    ASSERT_EQ(printed.rfind("sha256 Fingerprint=", 0), 0u) << printed;
    std::unique_ptr<HostProcess> running = RunningHost({"--allow", colon}, true);
    HostProcess& host = *running;
    ASSERT_TRUE(host.WaitForOutput("allowed " + plain)) << host.Output();
    host.Command("allow " + other);
    ASSERT_TRUE(host.WaitForOutput("allowed " + other)) << host.Output();
    host.Command("allow " + printed);  // ends in its own newline
    ASSERT_TRUE(host.WaitForOutput("allowed " + client.Fingerprint())) << host.Output();
    host.Command("allow not-a-fingerprint");
    ASSERT_TRUE(host.WaitForOutput("allow: expected a SHA-256 fingerprint")) << host.Output();
    std::smatch match;
    std::string output = host.Output();
    EXPECT_TRUE(std::regex_search(output, match, std::regex("local fingerprint: [0-9a-f]{64}\n"))) << output;
    EXPECT_EQ(host.Signal(SIGTERM), 0) << host.Output();
}

TEST(HostProgram, StartFailurePrintsTheCodeAndItsText) {
    // Hold the PORTMAP port so the listener cannot open.
    HeldPort holder(HeldPort::How::kListenOnLoopback);
    ASSERT_TRUE(holder.Held());
    HostProcess host({"--portmap-port", std::to_string(holder.Port())});
    EXPECT_EQ(host.Wait(), 1);
    EXPECT_NE(host.Output().find("Start failed: 5 ([Start]start_dll failed)\n  hint: a port is taken"),
              std::string::npos)
        << host.Output();
}

// Each failure gives the library's result text (where there is one), a hint
// and a non-zero exit status.
TEST(HostProgram, FailuresGiveTheResultTextAndAHint) {
    const fs::path staging = fs::temp_directory_path() / ("vantry-host-failures-" + std::to_string(::getpid()));
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    };
    const Case cases[] = {
        {{"--address", std::string(127, '1')}, "Init failed: 1 ([Init]Call WSAStartup failed)\n  hint: check --address"},
        {{"--alias", ""}, "Start failed: 3 ([Start]Parameter(strAliasSharePath) is invalid)\n  hint: give --alias"},
        {{"--share", "x=/nonexistent/item"}, "share: /nonexistent/item: No such file or directory\n  hint: give an existing"},
        {{"--library", "/nonexistent/lib.so"}, "hint: give the library with --library"},
        // Longer than any name the staging folder's file system takes: the true reason, not a staging fault.
        {{"--share", std::string(300, 'n') + "=/tmp"}, "File name too long\n  hint: choose a shorter NAME"},
        {{"--staging", staging.string(), "--share", "stg=" + (staging / "share").string()},
         "28 ([Share]Parameter(strFileRealPath) value is in the staging folder)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"--portmap-port", std::to_string(FreePort())};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        HostProcess host(arguments);
        EXPECT_EQ(host.Wait(), 1) << host.Output();
        EXPECT_NE(host.Output().find(c.expected), std::string::npos) << host.Output();
    }
    fs::remove_all(staging);
}

// Ports that cannot be learnt are a failure with the reason and a hint, and
// no banner with ports nobody serves: a PORTMAP port nobody listens on, and
// one that closes every client before a TLS handshake or a plain answer.
TEST(HostProgram, PortsThatCannotBeLearntAreAFailure) {
    struct Case {
        const char* listen;
        std::string expected;
    };
    const Case cases[] = {
        {"0", "nobody accepts connections at PORTMAP on 127.0.0.1:"},
        {"1", "the server does not tell its NFS and MOUNT ports through PORTMAP on 127.0.0.1:"},
    };
    for (const Case& c : cases) {
        ::setenv("SILENT_SERVER_LISTEN", c.listen, 1);
        HostProcess host({"--library", VANTRY_SILENT_SERVER_PATH, "--portmap-port", std::to_string(FreePort())});
        EXPECT_EQ(host.Wait(), 1) << host.Output();
        EXPECT_NE(host.Output().find(c.expected), std::string::npos) << host.Output();
        EXPECT_NE(host.Output().find("  hint: check that --address belongs to this machine"), std::string::npos)
            << host.Output();
        EXPECT_EQ(host.Output().find("nfs-ls"), std::string::npos) << "no client command: " << host.Output();
        EXPECT_EQ(host.Output().find("serving "), std::string::npos) << host.Output();
    }
    ::unsetenv("SILENT_SERVER_LISTEN");
}

// What a user typed is quoted back cut to 200 characters, and the list of
// commands comes once however many stray lines arrive (a 10 MB line was one
// 10 MB message; 64 KB of random bytes printed the list 280 times).
TEST(HostProgram, StrayAndHugeCommandLinesAreQuotedShortAndTheListOnce) {
    HostProcess host({"--portmap-port", std::to_string(FreePort())}, true);
    ASSERT_TRUE(host.WaitForOutput("local fingerprint: ")) << host.Output();
    const std::string huge(1 << 20, 'x');
    struct Case { std::string line, quoted; };
    const Case cases[] = {
        {huge, "not a command: '" + std::string(200, 'x') + "...'"},
        {"share " + huge, "share: expected NAME=PATH, got '" + std::string(200, 'x') + "...'"},
        {"allow " + huge, "got '" + std::string(200, 'x') + "...'"},
        {"nonsense", "not a command: 'nonsense'"},
        {"\xc3\xa9" + std::string(300, 'y'), "not a command: '\xc3\xa9" + std::string(199, 'y') + "...'"},
    };
    for (const Case& c : cases) {
        host.Command(c.line);
        EXPECT_TRUE(host.WaitForOutput(c.quoted)) << c.quoted.substr(0, 40) << "\n" << host.Output().substr(host.Output().size() > 3000 ? host.Output().size() - 3000 : 0);
    }
    host.Command("quit");
    EXPECT_EQ(host.Wait(), 0);
    std::istringstream lines(host.Output());
    size_t lists = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LT(line.size(), 1000u) << line.substr(0, 80);
        if (line.find("commands: share NAME=PATH") != std::string::npos) ++lists;
    }
    EXPECT_EQ(lists, 1u) << host.Output().substr(0, 4000);
}

// With --json every line on standard output is one JSON object: the start-up
// banner with the client command, the outcome of each share, each event as
// the library sends it.
TEST(HostProgram, JsonPrintsOneObjectALine) {
    fs::path item = fs::temp_directory_path() / ("vantry-host-json-" + std::to_string(::getpid()));
    fs::create_directories(item);
    uint16_t port = FreePort();
    HostProcess host({"--json", "--portmap-port", std::to_string(port), "--share", "docs=" + item.string()}, true);
    ASSERT_TRUE(host.WaitForOutput(R"("type" : "Share")")) << host.Output();
    uint16_t mountPort = uint16_t(GetPort(port, 100005));
    ASSERT_NE(mountPort, 0);
    RpcClient client(mountPort);
    ASSERT_TRUE(client.Call(MakeCall(1, 100005, 3, 1, XdrWriter().String("/").bytes)));
    ASSERT_TRUE(host.WaitForOutput(R"("type" : "Mount")")) << host.Output();
    host.Command("unshare nothing");
    ASSERT_TRUE(host.WaitForOutput(R"("code" : 21)")) << host.Output();
    host.Command("quit");
    EXPECT_EQ(host.Wait(), 0);

    const std::string nfs = std::to_string(GetPortFromBanner(host.Output(), "nfsPort"));
    std::istringstream lines(host.Output());
    std::vector<std::string> seen;  // every line but the Connect events of the PORTMAP queries
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.size() > 4 && line.front() == '{' && line.back() == '}') << line;
        if (line.find(R"("type" : "Connect")") == std::string::npos) seen.push_back(line);
    }
    ASSERT_EQ(seen.size(), 5u) << host.Output();
    EXPECT_EQ(seen[0].rfind(R"({ "type" : "Ready" , "root" : ")", 0), 0u) << seen[0];
    EXPECT_NE(seen[0].find(R"("command" : "nfs-ls -R \"nfs://127.0.0.1/?version=3&nfsport=)" + nfs), std::string::npos)
        << seen[0];
    EXPECT_NE(seen[0].find(R"("tls" : false , "tunnels" : [] ,)"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[1], R"({ "type" : "Share" , "name" : "docs" , "path" : ")" + item.string() +
                           R"(" , "code" : 0 , "text" : "Success" })");
    EXPECT_EQ(seen[2], R"({ "type" : "Mount" , "ip" : "127.0.0.1" , "point" : "\\share" })");
    EXPECT_EQ(seen[3], R"x({ "type" : "Unshare" , "name" : "nothing" , "code" : 21 , "text" : )x"
                       R"x("[Unshare]Parameter(strSharePath) not exist in shared paths" , "hint" : )x"
                       R"x("use unshare NAME with a NAME shared before (share NAME=PATH)" })x");
    EXPECT_EQ(seen[4], R"({ "type" : "Message" , "text" : "stopping" })");
    fs::remove_all(item);
}

TEST(HostProgram, ServesSharesPrintsEventsAndStopsOnSigterm) {
    fs::path item = fs::temp_directory_path() / ("vantry-host-item-" + std::to_string(::getpid()));
    fs::create_directories(item);
    std::ofstream(item / "hello.txt") << "hello";
    fs::path staging = fs::temp_directory_path() / ("vantry-host-staging-" + std::to_string(::getpid()));
    uint16_t port = FreePort();
    HostProcess host({"--portmap-port", std::to_string(port), "--share", "docs=" + item.string(), "--staging",
                      staging.string()});
    ASSERT_TRUE(host.WaitForOutput("share docs = " + item.string() + ": 0 (Success)")) << host.Output();
    EXPECT_TRUE(host.WaitForOutput("try: nfs-ls -R \"nfs://127.0.0.1/?version=3&nfsport=")) << host.Output();
    EXPECT_TRUE(fs::is_directory(staging / "share" / "docs")) << "the placeholder of the shared item";
    uint16_t mountPort = uint16_t(GetPort(port, 100005));
    ASSERT_NE(mountPort, 0);
    RpcClient client(mountPort);
    auto reply = client.Call(MakeCall(1, 100005, 3, 1, XdrWriter().String("/docs").bytes));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body().U32(), 0u) << "MNT of the shared item";
    EXPECT_TRUE(host.WaitForOutput(R"(event: { "type" : "Mount" , "ip" : "127.0.0.1" , "point" : ")")) << host.Output();
    EXPECT_EQ(host.Signal(SIGTERM), 0) << host.Output();
    EXPECT_FALSE(fs::exists(staging / "share")) << "the root folder goes with the library";
    EXPECT_TRUE(fs::exists(item / "hello.txt")) << "the user's files stay";
    fs::remove_all(item);
    fs::remove_all(staging);
}

TEST(HostProgram, SharesAndUnsharesFromItsCommandLine) {
    // The rest of the line is the path: blanks inside it are the path's own.
    fs::path file = fs::temp_directory_path() / ("vantry-host file " + std::to_string(::getpid()) + ".txt");
    std::ofstream(file) << "data";
    fs::path staging = fs::temp_directory_path() / ("vantry-host-cmd-" + std::to_string(::getpid()));
    std::unique_ptr<HostProcess> running = RunningHost({"--staging", staging.string()}, true);
    HostProcess& host = *running;
    ASSERT_TRUE(host.WaitForOutput("serving ")) << host.Output();
    host.Command("share one.txt=" + file.string());
    ASSERT_TRUE(host.WaitForOutput("share one.txt = " + file.string())) << host.Output();
    EXPECT_TRUE(host.WaitForOutput(": 0 (Success)"));
    EXPECT_TRUE(fs::is_regular_file(staging / "share" / "one.txt")) << "an empty placeholder file";
    host.Command("share one.txt=" + file.string());
    EXPECT_TRUE(host.WaitForOutput("15 ([Share]Parameter(strSharePath) value already exist in shared paths)"))
        << host.Output();
    EXPECT_TRUE(fs::is_regular_file(staging / "share" / "one.txt"))
        << "a refused share leaves the placeholder of the item shared before";
    host.Command("  unshare   one.txt  ");
    EXPECT_TRUE(host.WaitForOutput("unshare one.txt: 0 (Success)")) << host.Output();
    EXPECT_FALSE(fs::exists(staging / "share" / "one.txt"));
    host.Command("share one.txt=" + file.string());  // once more: the placeholder comes back
    EXPECT_TRUE(host.WaitForOutputCount("share one.txt = " + file.string() + ": 0 (Success)", 2)) << host.Output();
    EXPECT_TRUE(fs::is_regular_file(staging / "share" / "one.txt"));
    host.Command("unshare one.txt");
    EXPECT_TRUE(host.WaitForOutputCount("unshare one.txt: 0 (Success)", 2)) << host.Output();
    EXPECT_FALSE(fs::exists(staging / "share" / "one.txt"));
    host.Command("unshare one.txt");
    EXPECT_TRUE(host.WaitForOutput("21 ([Unshare]Parameter(strSharePath) not exist in shared paths)"));
    host.Command("quit");
    EXPECT_EQ(host.Wait(), 0);
    EXPECT_TRUE(fs::exists(file));
    fs::remove(file);
    fs::remove_all(staging);
}

// With TLS on (no marker file) the program learns the ports inside TLS, and
// a client that follows its banner with an allowed certificate lists the
// share: the tunnel commands as printed, run in the client folder where
// client.crt and client.key lie and where the program saved the server's
// certificate, and nfs-ls at the tunnel ports; then the stunnel
// configuration it wrote there. The same lines pointed at another server
// (another vantry-host, same client allowed, another certificate) are
// refused. The saved files go at quit. In text and with --json, and with a
// kept certificate (which names the address as well).
TEST(HostProgram, WithTlsTheBannerGivesTunnelsThatCheckTheServerAndServeAClient) {
    if (CommandOutput("command -v nfs-ls").empty() || CommandOutput("command -v socat").empty())
        GTEST_SKIP() << "nfs-ls or socat is not installed";
    TempAppData appData;
    appData.MakeCurrent();  // no ssl_disable: TLS is on for the program's library
    ClientIdentity allowed;
    TempFolder item("vantry-host-tls-item-");
    std::ofstream(item.Path() / "hello.txt") << "hello";
    const bool haveStunnel = !CommandOutput("command -v stunnel").empty();

    struct Mode {
        bool json;
        bool keep;          // --keep-certificate
        const char* ports;  // NFS port, MOUNT port and that TLS is on
        const char* url;    // the nfs-ls URL
        const char* files;  // the saved certificate and the stunnel configuration
    };
    const Mode modes[] = {
        {false, false, R"re(NFS port (\d+), MOUNT port (\d+), TLS 1\.2\))re", R"re(\n  sleep 1; nfs-ls -R "([^"]+)"\n)re",
         R"re(checks the server against (vantry-server-[0-9a-f]{16}\.crt):\n[^]*\nor, instead of the two socat: stunnel (\S+)\n)re"},
        {false, true, R"re(NFS port (\d+), MOUNT port (\d+), TLS 1\.2\))re", R"re(\n  sleep 1; nfs-ls -R "([^"]+)"\n)re",
         R"re(checks the server against (vantry-server-[0-9a-f]{16}\.crt):\n[^]*\nor, instead of the two socat: stunnel (\S+)\n)re"},
        {true, false, R"re("nfsPort" : (\d+) , "mountPort" : (\d+) , "tls" : true)re",
         R"re("command" : "nfs-ls -R \\"([^"\\]+)\\"")re",
         R"re("serverCertificate" : "(vantry-server-[0-9a-f]{16}\.crt)" , "stunnelConfig" : "([^"]+)")re"},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(std::string(mode.json ? "--json" : "text") + (mode.keep ? ", kept certificate" : ""));
        TempFolder client("vantry-host-client-");  // what the banner names: client.crt and client.key
        fs::copy_file(allowed.CertPath(), client.Path() / "client.crt");
        fs::copy_file(allowed.KeyPath(), client.Path() / "client.key");
        uint16_t portmap = FreePort();
        std::vector<std::string> arguments = {"--portmap-port", std::to_string(portmap), "--allow", allowed.ColonForm(),
                                              "--share", "docs=" + item.Text(), "--client-dir", client.Text()};
        if (mode.json) arguments.push_back("--json");
        if (mode.keep) arguments.push_back("--keep-certificate");
        HostProcess host(arguments);
        ASSERT_TRUE(host.WaitForOutput(mode.json ? R"("type" : "Share")" : "share docs = ")) << host.Output();
        const std::string output = host.Output();
        EXPECT_NE(output.find(mode.json ? R"("clientFolder" : ")" + client.Text() + "\""
                                        : "try, in " + client.Text() + " ("),
                  std::string::npos)
            << output;

        std::smatch ports;
        ASSERT_TRUE(std::regex_search(output, ports, std::regex(mode.ports))) << output;
        EXPECT_EQ(std::stoul(ports[1]), TlsGetPort(portmap, 100003, allowed)) << "the NFS port the server gives";
        EXPECT_EQ(std::stoul(ports[2]), TlsGetPort(portmap, 100005, allowed)) << "the MOUNT port the server gives";

        // The saved certificate is the one the server shows: its fingerprint is the banner's.
        std::smatch files;
        ASSERT_TRUE(std::regex_search(output, files, std::regex(mode.files))) << output;
        const fs::path saved = client.Path() / files[1].str(), stunnelConfig = client.Path() / files[2].str();
        ASSERT_TRUE(fs::is_regular_file(saved)) << saved;
        ASSERT_TRUE(fs::is_regular_file(stunnelConfig)) << stunnelConfig;
        {
            // Nagle off on both of stunnel's sockets, as on the socat lines.
            std::ifstream in(stunnelConfig);
            const std::string config((std::istreambuf_iterator<char>(in)), {});
            for (const char* option : {"\nsocket = l:TCP_NODELAY=1\n", "\nsocket = r:TCP_NODELAY=1\n"})
                EXPECT_NE(config.find(option), std::string::npos) << option << config;
        }
        std::string savedFingerprint = CommandOutput("openssl x509 -noout -fingerprint -sha256 -in " + saved.string());
        savedFingerprint.erase(0, savedFingerprint.find('=') + 1);
        savedFingerprint.erase(std::remove(savedFingerprint.begin(), savedFingerprint.end(), ':'), savedFingerprint.end());
        std::transform(savedFingerprint.begin(), savedFingerprint.end(), savedFingerprint.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        EXPECT_NE(output.find(mode.json ? R"("fingerprint" : ")" + savedFingerprint.substr(0, 64)
                                        : "local fingerprint: " + savedFingerprint.substr(0, 64)),
                  std::string::npos)
            << savedFingerprint << output;

        // One tunnel a server port, each on a local port of its own, each checking the server.
        const std::regex tunnelCommand(
            R"re(socat TCP-LISTEN:(\d+),[^"&\n]*,nodelay OPENSSL:127\.0\.0\.1:(\d+),[^"&\n]*cafile=[^"&\n]*verify=1,nodelay)re");
        std::vector<std::string> printedTunnels, localPorts, serverPorts;
        for (auto at = std::sregex_iterator(output.begin(), output.end(), tunnelCommand); at != std::sregex_iterator();
             ++at) {
            printedTunnels.push_back(at->str());
            localPorts.push_back((*at)[1]);
            serverPorts.push_back((*at)[2]);
        }
        ASSERT_EQ(serverPorts, (std::vector<std::string>{ports[1], ports[2]})) << output;
        std::smatch url;
        ASSERT_TRUE(std::regex_search(output, url, std::regex(mode.url))) << output;
        auto listThrough = [&](const std::vector<std::string>& commands) {
            std::vector<std::unique_ptr<Background>> tunnels;
            for (size_t i = 0; i < commands.size(); ++i) {
                tunnels.push_back(std::make_unique<Background>(
                    std::vector<std::string>{"sh", "-c", "cd '" + client.Text() + "' && exec " + commands[i]}));
                EXPECT_TRUE(WaitUntilListening(uint16_t(std::stoul(localPorts[i])))) << commands[i];
            }
            return CommandOutput("timeout 60 nfs-ls -R '" + url[1].str() + "'");
        };
        std::string listed = listThrough(printedTunnels);
        EXPECT_NE(listed.find(" docs/hello.txt"), std::string::npos) << url[1] << "\n" << listed;

        if (!mode.json && !mode.keep) {
            // Another server that would serve this client, with a certificate of its own.
            TempFolder otherClient("vantry-host-other-client-");
            HostProcess other({"--portmap-port", std::to_string(FreePort()), "--allow", allowed.ColonForm(), "--share",
                               "docs=" + item.Text(), "--client-dir", otherClient.Text()});
            ASSERT_TRUE(other.WaitForOutput("share docs = ")) << other.Output();
            std::smatch otherPorts;
            const std::string otherOutput = other.Output();
            ASSERT_TRUE(std::regex_search(otherOutput, otherPorts, std::regex(mode.ports))) << otherOutput;
            std::vector<std::string> redirected = printedTunnels;
            for (size_t i = 0; i < redirected.size(); ++i) {
                const std::string from = "OPENSSL:127.0.0.1:" + serverPorts[i] + ",";
                redirected[i].replace(redirected[i].find(from), from.size(),
                                      "OPENSSL:127.0.0.1:" + otherPorts[i + 1].str() + ",");
            }
            listed = listThrough(redirected);
            EXPECT_EQ(listed.find("hello.txt"), std::string::npos) << "another server is refused:\n" << listed;
            EXPECT_EQ(other.Signal(SIGTERM), 0) << other.Output();

            if (haveStunnel) {
                Background stunnel({"sh", "-c", "cd '" + client.Text() + "' && exec stunnel " + files[2].str()});
                for (const std::string& port : localPorts) EXPECT_TRUE(WaitUntilListening(uint16_t(std::stoul(port))));
                listed = CommandOutput("timeout 60 nfs-ls -R '" + url[1].str() + "'");
                EXPECT_NE(listed.find(" docs/hello.txt"), std::string::npos) << "through stunnel:\n" << listed;
            }
        }
        EXPECT_EQ(host.Signal(SIGTERM), 0) << host.Output();
        EXPECT_FALSE(fs::exists(saved)) << "this run's certificate goes with it";
        EXPECT_FALSE(fs::exists(stunnelConfig));
        EXPECT_TRUE(fs::exists(client.Path() / "client.key")) << "the client's own files stay";
    }
}

// With TLS on and the certificate kept, the banner gives what a Linux user
// runs for the kernel's own TLS client (tlshd): the saved certificate into
// tlshd's trust store, the /etc/tlshd.conf section, and the mount command
// with the server's own ports. That certificate names the listen address and
// serves as its own trust anchor for it (to openssl, and to GnuTLS in a
// handshake where gnutls-cli is installed); a second start keeps it; the key
// is the user's alone. Without the option the banner says how to get there.
// In text and with --json.
TEST(HostProgram, WithAKeptCertificateTheBannerGivesWhatTheKernelClientRuns) {
    TempAppData appData;
    appData.MakeCurrent();  // TLS on
    TempFolder client("vantry-host-kernel-client-");
    const std::vector<std::string> section = {
        "[authenticate.client]", "x509.truststore= /etc/tlshd/vantry-server.pem",
        "x509.certificate= /etc/tlshd/client.pem", "x509.private_key= /etc/tlshd/client.key"};
    std::string firstFingerprint;
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "--json" : "text");
        std::vector<std::string> arguments = {"--portmap-port", std::to_string(FreePort()), "--keep-certificate",
                                              "--client-dir", client.Text()};
        if (json) arguments.push_back("--json");
        auto host = std::make_unique<HostProcess>(arguments);
        ASSERT_TRUE(host->WaitForOutput(json ? R"("fingerprint" : )" : "local fingerprint: ")) << host->Output();
        const std::string output = host->Output();
        std::smatch banner;
        ASSERT_TRUE(std::regex_search(output, banner,
                                      std::regex(json ? R"re("nfsPort" : (\d+) , "mountPort" : (\d+))re"
                                                      : R"re(NFS port (\d+), MOUNT port (\d+))re")))
            << output;
        const std::string nfs = banner[1], mount = banner[2];
        // Indented under "in /etc/tlshd.conf:", a line of its own or a text of the list.
        const std::string before = json ? "\"  " : "\n    ", after = json ? "\"" : "\n";
        for (const std::string& line : section)
            EXPECT_NE(output.find(before + line + after), std::string::npos)
                << line << "\n" << output;
        const std::string mountLine = "mount -t nfs -o vers=3,proto=tcp,mountproto=tcp,nolock,xprtsec=mtls,port=" +
                                      nfs + ",mountport=" + mount + " 127.0.0.1:/ /mnt/vantry";
        EXPECT_NE(output.find(mountLine), std::string::npos) << output;
        if (json) EXPECT_NE(output.find(R"("keptCertificate" : true)"), std::string::npos) << output;

        std::smatch fingerprint, saved;
        ASSERT_TRUE(std::regex_search(output, fingerprint,
                                      std::regex(json ? R"re("fingerprint" : "([0-9a-f]{64})")re"
                                                      : "local fingerprint: ([0-9a-f]{64})")))
            << output;
        ASSERT_TRUE(std::regex_search(
            output, saved, std::regex("install -D -m 0644 (vantry-server-[0-9a-f]{16}\\.crt) /etc/tlshd/vantry-server.pem")))
            << output;
        if (firstFingerprint.empty()) firstFingerprint = fingerprint[1];
        EXPECT_EQ(fingerprint[1].str(), firstFingerprint) << "the second start keeps the certificate";
        const std::string savedFile = (client.Path() / saved[1].str()).string();
        const std::string verify = "openssl verify -purpose sslserver -CAfile " + savedFile + " ";
        EXPECT_NE(CommandOutput(verify + "-verify_ip 127.0.0.1 " + savedFile).find(": OK"), std::string::npos)
            << "its own anchor, for the address mounted";
        EXPECT_EQ(CommandOutput(verify + "-verify_ip 127.0.0.2 " + savedFile).find(": OK"), std::string::npos);
        if (!CommandOutput("command -v gnutls-cli").empty()) {
            // GnuTLS, tlshd's library, in a handshake with the NFS port: the
            // saved certificate as its only trust store, the name mounted checked.
            auto handshake = [&](const std::string& name) {
                return CommandOutput("echo | timeout 30 gnutls-cli --x509cafile " + savedFile + " --verify-hostname " +
                                     name + " -p " + nfs + " 127.0.0.1");
            };
            const std::string trusted = handshake("127.0.0.1"), other = handshake("127.0.0.2");
            EXPECT_NE(trusted.find("Status: The certificate is trusted."), std::string::npos) << trusted;
            EXPECT_NE(other.find("The name in the certificate does not match"), std::string::npos) << other;
        }
        EXPECT_EQ(host->Signal(SIGTERM), 0) << host->Output();
    }
    const fs::path key = appData.Path() / "Lumaro" / "cert" / "server.key";
    ASSERT_TRUE(fs::exists(key));
    EXPECT_EQ(fs::status(key).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

    std::unique_ptr<HostProcess> plain = RunningHost({"--client-dir", client.Text()});
    ASSERT_TRUE(plain->WaitForOutput("local fingerprint: ")) << plain->Output();
    EXPECT_NE(plain->Output().find("(xprtsec=mtls) when the server keeps its certificate: start with --keep-certificate"),
              std::string::npos)
        << plain->Output();
    EXPECT_EQ(plain->Output().find("[authenticate.client]"), std::string::npos) << plain->Output();
    EXPECT_EQ(plain->Output().find(firstFingerprint), std::string::npos) << "the load's own certificate";
    EXPECT_EQ(plain->Signal(SIGTERM), 0) << plain->Output();
}

// The staging folder the program makes for itself is gone after quit, with
// TLS on and off, the placeholders and anything else left in the root
// folder included (the library removes the root folder only when it is
// unloaded, which the system may put off to the end of the process).
TEST(HostProgram, ItsStagingFolderIsGoneAfterQuitWithTlsOnAndOff) {
    TempFolder item("vantry-host-staging-item-");
    std::ofstream(item.Path() / "single.txt") << "single";
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS on" : "TLS off");
        TempAppData appData;
        if (!tls) appData.WithoutTls();
        appData.MakeCurrent();
        TempFolder client("vantry-host-staging-client-");
        HostProcess host({"--portmap-port", std::to_string(FreePort()), "--share", "docs=" + item.Text(), "--share",
                          "single.txt=" + (item.Path() / "single.txt").string(), "--client-dir", client.Text()},
                         true);
        ASSERT_TRUE(host.WaitForOutput("share single.txt = ")) << host.Output();
        std::smatch root;
        const std::string output = host.Output();
        ASSERT_TRUE(std::regex_search(output, root, std::regex("serving (\\S+) as /"))) << output;
        ASSERT_TRUE(fs::is_directory(fs::path(root[1].str()) / "docs")) << output;
        std::ofstream(fs::path(root[1].str()) / "left-by-a-client.txt") << "left";
        host.Command("quit");
        EXPECT_EQ(host.Wait(), 0) << host.Output();
        const fs::path staging = fs::path(root[1].str()).parent_path();
        EXPECT_EQ(staging.filename().string().rfind("vantry-host-", 0), 0u) << staging;
        EXPECT_FALSE(fs::exists(staging)) << "left behind: " << staging;
        EXPECT_TRUE(fs::exists(item.Path() / "single.txt")) << "the shared items stay";
    }
}

// With TLS on, a client folder the server's certificate cannot be saved in
// is a failure with the reason and a hint, and no banner whose tunnels would
// name a file that is not there.
TEST(HostProgram, AClientFolderThatCannotTakeTheCertificateIsAFailure) {
    TempAppData appData;
    appData.MakeCurrent();  // TLS on: the server's certificate is to be saved
    TempFolder base("vantry-host-no-client-");
    const std::string missing = base.Text() + "/missing";
    HostProcess host({"--portmap-port", std::to_string(FreePort()), "--client-dir", missing});
    EXPECT_EQ(host.Wait(), 1) << host.Output();
    EXPECT_NE(host.Output().find("cannot write " + missing + "/vantry-server-"), std::string::npos) << host.Output();
    EXPECT_NE(host.Output().find("hint: name a folder of the client's with --client-dir DIR"), std::string::npos)
        << host.Output();
    EXPECT_EQ(host.Output().find("socat"), std::string::npos) << host.Output();
}

// The example host of examples/ with TLS on: it takes the client's
// fingerprint as openssl prints it, prints its own, and a client that does
// what it prints (fetch the server's certificate, check its fingerprint,
// tunnels that accept that server only) lists the folder.
TEST(ExampleHost, ServesTheAllowedClientThroughTunnelsThatCheckTheServer) {
    if (CommandOutput("command -v nfs-ls").empty() || CommandOutput("command -v socat").empty())
        GTEST_SKIP() << "nfs-ls or socat is not installed";
    TempAppData appData;
    appData.MakeCurrent();  // no ssl_disable: TLS is on
    ClientIdentity allowed;
    TempFolder client("vantry-example-client-");
    fs::copy_file(allowed.CertPath(), client.Path() / "client.crt");
    fs::copy_file(allowed.KeyPath(), client.Path() / "client.key");
    TempFolder folder("vantry-example-folder-");
    std::ofstream(folder.Path() / "hello.txt") << "hello";
    const uint16_t portmap = FreePort();
    HostProcess example({std::to_string(portmap), folder.Text(), "sha256 Fingerprint=" + allowed.ColonForm()}, false,
                        VANTRY_EXAMPLE_PATH);
    ASSERT_TRUE(example.WaitForOutput("  3. nfs-ls")) << example.Output();
    const std::string output = example.Output();
    std::smatch fingerprint;
    ASSERT_TRUE(std::regex_search(output, fingerprint, std::regex("server fingerprint: ([0-9a-f]{64})\n"))) << output;

    // Step 1 as printed: the certificate the server shows has that fingerprint.
    auto inClientFolder = [&](const std::string& command) {
        return CommandOutput("cd '" + client.Text() + "' && " + command);
    };
    std::smatch fetch, check;
    ASSERT_TRUE(std::regex_search(output, fetch, std::regex("\n     (openssl s_client [^\n]+)\n"))) << output;
    ASSERT_TRUE(std::regex_search(output, check, std::regex("\n     (openssl x509 -in server.crt [^\n]+)\n"))) << output;
    inClientFolder(fetch[1].str());
    std::string shown = inClientFolder(check[1].str());
    shown.erase(0, shown.find('=') + 1);
    shown.erase(std::remove(shown.begin(), shown.end(), ':'), shown.end());
    std::transform(shown.begin(), shown.end(), shown.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    EXPECT_EQ(shown.substr(0, 64), fingerprint[1].str());

    // Step 2 names the ports the server took (PORTMAP says the same); on
    // tunnel ports free now, step 3 goes through them.
    const std::string nfs = std::to_string(TlsGetPort(portmap, 100003, allowed));
    const std::string mount = std::to_string(TlsGetPort(portmap, 100005, allowed));
    EXPECT_NE(output.find("(NFS on port " + nfs + ", MOUNT on port " + mount + ";"), std::string::npos) << output;
    const std::string localNfs = std::to_string(FreePort()), localMount = std::to_string(FreePort());
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    };
    std::vector<std::unique_ptr<Background>> tunnels;
    const std::regex tunnelLine("     (socat [^\n]+cafile=server\\.crt,commonname=Nadrix,nodelay) &\n");
    int tunnelCount = 0;
    for (auto at = std::sregex_iterator(output.begin(), output.end(), tunnelLine); at != std::sregex_iterator(); ++at) {
        std::string command = (*at)[1].str();
        for (auto [from, to] : {std::pair<std::string, std::string>{":20490,", ":" + localNfs + ","},
                                {":20491,", ":" + localMount + ","}})
            command = replaced(command, from, to);
        tunnels.push_back(std::make_unique<Background>(
            std::vector<std::string>{"sh", "-c", "cd '" + client.Text() + "' && exec " + command}));
        ++tunnelCount;
    }
    EXPECT_EQ(tunnelCount, 2) << output;
    EXPECT_TRUE(WaitUntilListening(uint16_t(std::stoul(localNfs))));
    EXPECT_TRUE(WaitUntilListening(uint16_t(std::stoul(localMount))));
    const std::string listed = CommandOutput("timeout 60 nfs-ls -R 'nfs://127.0.0.1/?version=3&nfsport=" + localNfs +
                                             "&mountport=" + localMount + "'");
    EXPECT_NE(listed.find(" " + folder.Path().filename().string() + "/hello.txt"), std::string::npos) << listed;
    EXPECT_EQ(example.Signal(SIGTERM), 0) << example.Output();
    EXPECT_NE(example.Output().find(R"("type" : "Mount")"), std::string::npos) << example.Output();
}

// Every failure of the example host is its result text and an exit status,
// at once: a fingerprint the library refuses, a Start that cannot open its
// port (it once waited 5 s on one core and said nothing).
TEST(ExampleHost, FailuresAreReportedWithTheirResultText) {
    TempFolder folder("vantry-example-fail-");
    {
        HostProcess example({std::to_string(FreePort()), folder.Text(), "AB:CD"}, false, VANTRY_EXAMPLE_PATH);
        EXPECT_EQ(example.Wait(), 2) << example.Output();
        EXPECT_NE(example.Output().find("SetPeerCertFp failed: 26 ([SetPeerCertFp]Parameter(fingerprint) is not"),
                  std::string::npos)
            << example.Output();
    }
    HeldPort holder(HeldPort::How::kListenOnLoopback);
    ASSERT_TRUE(holder.Held());
    // A host that kept waiting for a Start that ended never exits, and
    // Wait's bound fails the test; no clock is read here, as key generation
    // alone takes seconds on a loaded machine.
    HostProcess example({std::to_string(holder.Port()), folder.Text()}, false, VANTRY_EXAMPLE_PATH);
    EXPECT_EQ(example.Wait(), 1) << example.Output();
    EXPECT_NE(example.Output().find("Start failed: 5 ([Start]start_dll failed)"), std::string::npos) << example.Output();
    EXPECT_EQ(example.Output().find("sharing "), std::string::npos) << example.Output();
}

// The README's minimal host, as a reader copies it: it builds without a
// warning; a Start that cannot open its port (1111, held here, or taken by
// someone else) ends it at once with the result text; on a free port it
// serves the folder it runs in, which a client lists on the ports of the
// Serving event it prints.
TEST(ExampleHost, TheReadmesMinimalHostBuildsServesItsFolderAndReportsAFailedStart) {
    TempFolder work("vantry-readme-host-");
    const std::string source = work.Text() + "/minimal.c", program = work.Text() + "/minimal";
    CommandOutput("awk '/^### A minimal host in C/{f=1;next} f&&/^It shares the folder/{exit} f' '" VANTRY_SOURCE_DIR
                  "/README.md' | sed -n 's/^    //p' > '" + source + "'");
    ASSERT_GT(fs::file_size(source), 500u) << "the README's code block";
    const std::string library = VANTRY_LIBRARY_PATH;
#ifdef VANTRY_SANITIZE_FLAGS
    const std::string flags = VANTRY_SANITIZE_FLAGS;
#else
    const std::string flags;
#endif
    CommandResult built = RunCommand("cc " + flags + " -Wall -Wextra -Werror -I'" VANTRY_SOURCE_DIR "/include' -o '" + program +
                                     "' '" + source + "' '" + library + "' -pthread -Wl,-rpath,'" +
                                     fs::path(library).parent_path().string() + "'");
    ASSERT_EQ(built.status, 0) << built.output;

    if (!CommandOutput("command -v nfs-ls").empty()) {
        TempFolder served("vantry-readme-served-");
        std::ofstream(served.Path() / "hello.txt") << "hello";
        const uint16_t port = FreePort();
        HostProcess host({"-c", "cd '" + served.Text() + "' && exec '" + program + "' " + std::string(64, 'a') + " " +
                                    std::to_string(port)},
                         true, "/bin/sh");
        ASSERT_TRUE(host.WaitForOutput(R"("tls" : "off" })")) << host.Output();
        std::smatch ports;
        const std::string output = host.Output();
        ASSERT_TRUE(std::regex_search(output, ports, std::regex(R"re("nfs" : "(\d+)" , "mount" : "(\d+)")re")))
            << output;
        const std::string listed = CommandOutput("timeout 60 nfs-ls -R 'nfs://127.0.0.1/?version=3&nfsport=" +
                                                 ports[1].str() + "&mountport=" + ports[2].str() + "'");
        EXPECT_NE(listed.find(" here/hello.txt"), std::string::npos) << listed << host.Output();
        host.Command("");
        EXPECT_EQ(host.Wait(), 0) << host.Output();
        EXPECT_NE(host.Output().find(R"({ "type" : "Stopped" })"), std::string::npos) << host.Output();
    }

    HeldPort holder(1111, HeldPort::How::kListenOnLoopback);
    if (!holder.Held() && !RpcClient().Connect(1111)) GTEST_SKIP() << "port 1111 can be neither held nor reached";
    CommandResult run = RunCommand("timeout 60 '" + program + "' " + std::string(64, 'a') + " < /dev/null");
    EXPECT_EQ(run.status, 1) << "124: it kept waiting for a Start that ended\n" << run.output;
    EXPECT_NE(run.output.find("Start failed: 5 ([Start]start_dll failed)"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("server fingerprint: "), std::string::npos) << run.output;
}

}  // namespace
