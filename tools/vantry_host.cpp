// vantry-host: what a host application does with the library, as a command
// a person can run. It loads the library at run time, serves a staging
// folder of its own as the root, shares the folders and files it is given,
// prints every event, and shuts down cleanly on Ctrl-C or SIGTERM. This file
// holds the order of those steps; each step's work lives in a file of its own.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client_commands.h"
#include "command_loop.h"
#include "host_identity.h"
#include "host_options.h"
#include "host_output.h"
#include "host_shares.h"
#include "host_system.h"
#include "library_api.h"
#include "portmap_query.h"
#include "server_pin_files.h"
#include "start_banner.h"
#include "vantryserver.h"

using namespace vantry::host;

namespace {

namespace fs = std::filesystem;
using Api = LibraryApi;

bool LoadApi(const std::string& path, Api* api, RuntimeLibrary* library) {
    std::string reason;
    if (!library->Load(path, &reason)) {
        PrintFailure("cannot load " + path + ": " + reason,
                     std::string("give the library with --library PATH or VANTRY_LIBRARY (") + kLibraryFileName + ")");
        return false;
    }
    const char* missing = ResolveLibraryApi(*api, [&](const char* name) { return library->Find(name); });
    if (missing != nullptr) PrintFailure(path + " lacks " + missing, "give a Vantry server library with --library PATH");
    return missing == nullptr;
}

// The folder a client's files lie in, as an absolute path (the printed
// commands name it).
fs::path ClientFolder(const std::string& chosen) {
    std::error_code error;
    fs::path folder = chosen.empty() ? fs::current_path(error) : fs::absolute(PathOfUtf8(chosen), error);
    return error ? PathOfUtf8(chosen) : folder.lexically_normal();
}

fs::path MakeStagingFolder(const std::string& chosen) {
    if (!chosen.empty()) return fs::absolute(PathOfUtf8(chosen));
    return NewStagingFolderPath();
}

}  // namespace

int main(int argc, char** argv) {
    // First: before any thread starts (stop requests are taken on the main
    // thread, so Stop never runs in a handler), and so that a reader that
    // closes the pipe early (grep -q on --help) is no broken-pipe signal.
    CatchStopRequests();
    int exitCode = 0;
    std::optional<Options> options = ParseOptions(argc, argv, &exitCode);
    if (!options) return exitCode;

    // Before Init, where the library reads it; the variable set by hand works the same.
    constexpr const char* kKeepSetting = "VANTRY_KEEP_SERVER_CERTIFICATE";
    if (options->keepCertificate) SetProcessVariable(kKeepSetting, "1");
    const char* keepSetting = std::getenv(kKeepSetting);
    const bool keepCertificate = keepSetting != nullptr && std::string(keepSetting) == "1";

    Api api;
    RuntimeLibrary library;
    if (!LoadApi(options->library, &api, &library)) return 1;
    PrintJson(options->json);
    // An alias that names something on this machine is most likely meant as
    // a folder to serve: say what it is.
    if (std::error_code ignored; options->alias != "/" && fs::exists(PathOfUtf8(options->alias), ignored))
        Print("note: --alias " + options->alias + " is the path clients mount for the root (the staging folder), "
              "not a folder of this machine that is served; share folders and files with --share NAME=PATH");

    // A TLS client identity of the program's own, in memory only.
    std::optional<HostIdentity> identity = HostIdentity::Make();
    if (!identity) {
        PrintFailure("cannot make the program's own TLS key and certificate", "check the OpenSSL installation (libssl3)");
        return 1;
    }

    fs::path staging = MakeStagingFolder(options->staging);
    fs::path rootFolder = staging / "share";
    std::error_code error;
    // The folders about to be made, deepest first: a --staging whose parents
    // were missing leaves none of them behind at quit.
    std::vector<fs::path> madeFolders;
    for (fs::path folder = staging; !folder.empty() && !fs::exists(fs::symlink_status(folder, error));
         folder = folder.parent_path()) {
        madeFolders.push_back(folder);
        if (folder == folder.parent_path()) break;
    }
    fs::create_directories(rootFolder, error);
    if (error) {
        PrintFailure("cannot create the staging folder " + Utf8Of(rootFolder) + ": " + error.message(),
                     "choose a folder you may write with --staging DIR");
        return 1;
    }
    // After the library is unloaded (or kept loaded by the system until the
    // process ends, as on Windows once OpenSSL has run): the root folder is
    // the program's own, placeholders and anything a client left there
    // included, so it goes whoever was to remove it; then the staging folder
    // when the program chose it, or every folder of --staging it made (each
    // only while empty: whatever else came into them stays).
    auto removeStaging = [&] {
        fs::remove_all(rootFolder, error);  // links inside are removed, never followed
        if (options->staging.empty()) fs::remove(staging, error);
        for (const fs::path& folder : madeFolders) fs::remove(folder, error);
    };

    int32_t code = api.Init(options->address.c_str(), options->portmapPort,
                            (Utf8Of(staging) + kSystemWords.folderSeparator).c_str());
    if (code != 0) {
        PrintFailedCall(api, "Init", code);
        library.Unload();
        removeStaging();
        return 1;
    }
    api.SetCallbackFunction(PrintEvent);
    for (const std::string& allowed : options->allowed) Allow(api, allowed);
    // The program's own certificate, to ask PORTMAP inside TLS; only this
    // process holds its key.
    if (int32_t allowed = api.SetPeerCertFp(identity->Fingerprint().c_str()); allowed != 0) {
        PrintFailedCall(api, "SetPeerCertFp", allowed);
        api.Destroy();
        library.Unload();
        removeStaging();
        return 1;
    }

    std::atomic<int32_t> startResult{-1};
    std::atomic<bool> startEnded{false};
    std::thread server([&] {
        startResult = api.Start("\\share\\", options->alias.c_str());
        startEnded = true;
        RequestStop();  // wake the main thread if Start ends by itself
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
    ReadyInfo ready;
    ready.rootFolder = Utf8Of(rootFolder);
    ready.alias = options->alias;
    ready.address = options->address;
    ready.portmapPort = options->portmapPort;
    char fingerprint[65] = {};
    int32_t fpCode = api.GetCertFp(fingerprint, sizeof fingerprint);
    ready.fingerprint = fpCode == 0 ? std::string(fingerprint) : "none (" + Describe(api, fpCode) + ")";
    LearntPorts learnt =
        LearnPorts(options->address, options->portmapPort, *identity, fpCode == 0 ? fingerprint : "");
    identity.reset();  // its only use is done; the key goes now
    ready.tls = learnt.tls;
    ready.nfsPort = learnt.nfs;
    ready.mountPort = learnt.mount;
    std::tie(ready.tunnelNfsPort, ready.tunnelMountPort) = FreeLoopbackPorts();
    ready.serverName = learnt.serverName;
    ready.keptCertificate = keepCertificate;
    ready.certifiedHost = learnt.certifiedHost;
    ready.clientFolder = Utf8Of(ClientFolder(options->clientDir));
    ServerPinFiles pinFiles;  // removed at quit: the next start may have another certificate
    std::string pinFailure;
    bool learntPorts = learnt.known;
    if (!learntPorts) {
        PrintFailure(learnt.failure, learnt.hint);
        RequestStop();  // stop as after a signal, and exit non-zero
        exitCode = 1;
    } else if (ready.tls && !pinFiles.Write(learnt.serverCertificate, ready, &pinFailure)) {
        PrintFailure(pinFailure, "name a folder of the client's with --client-dir DIR");
        RequestStop();
        exitCode = 1;
        learntPorts = false;
    } else {
        PrintReady(ready);
    }

    Shares shares(api, rootFolder, options->alias.empty() ? "/" : options->alias);
    bool sharesOk = true;
    if (learntPorts)
        for (const std::string& request : options->shares) sharesOk = shares.Add(request) && sharesOk;
    if (!sharesOk) RequestStop();  // a share asked for on the command line failed
    if (!sharesOk) exitCode = 1;

    CommandInput input;
    if (!input.Valid()) return 1;
    std::thread commands([&] { input.Serve([&](const std::string& line) { return RunCommand(api, shares, line); }); });

    WaitForStop();
    input.Wake();
    input.JoinReader(commands);

    Print("stopping");
    api.Stop();
    server.join();
    api.Destroy();
    int32_t ended = startResult.load();
    std::string endText = Describe(api, ended);
    library.Unload();
    removeStaging();
    if (ended != 0) {
        PrintFailure("Start ended with " + endText, HintFor(ended));
        return 1;
    }
    return exitCode;
}
