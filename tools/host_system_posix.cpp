#include "host_system.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

namespace vantry::host {

namespace fs = std::filesystem;

const char* const kLibraryFileName = "libvantryserver.so.0";

const SystemWords kSystemWords{
    "$VANTRY_LIBRARY",
    "$TMPDIR or /tmp",
    "Paths are ordinary POSIX paths. They must lie below a folder that\n"
    "VANTRY_DRIVES maps to a drive letter (for example VANTRY_DRIVES=C=/,D=/mnt/data);\n"
    "without it every absolute path does.\n",
    "$APPDATA, else $XDG_CONFIG_HOME, else ~/.config",
    "Ctrl-C or SIGTERM",
    "/",
};

bool RuntimeLibrary::Load(const std::string& path, std::string* error) {
    // RTLD_NOW makes a missing symbol fail here, where dlerror can report it, and not at some
    // later call into the library.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) *error = dlerror();
    return handle_ != nullptr;
}

void* RuntimeLibrary::Find(const char* name) const { return dlsym(handle_, name); }

void RuntimeLibrary::Unload() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
}

namespace {
sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);  // Start ending by itself
    return signals;
}
}  // namespace

void CatchStopRequests() {
    // OpenSSL writes to sockets the server may have closed; that is a failed
    // write, not a reason to die.
    ::signal(SIGPIPE, SIG_IGN);
    // Signals are taken by sigwait on the main thread; every thread started
    // later inherits the mask.
    sigset_t signals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

// Once CatchStopRequests has blocked it, the signal stays pending until sigwait takes it, so a
// request made before WaitForStop is not lost.
void RequestStop() { ::kill(::getpid(), SIGTERM); }

void WaitForStop() {
    sigset_t signals = StopSignals();
    int signal = 0;
    sigwait(&signals, &signal);
}

// A pipe whose write end wakes the poll of the reader.
struct CommandInput::State {
    int wake[2] = {-1, -1};
};

CommandInput::CommandInput() : state_(std::make_shared<State>()) {
    if (::pipe(state_->wake) != 0) state_->wake[0] = state_->wake[1] = -1;
}

CommandInput::~CommandInput() {
    for (int end : state_->wake)
        if (end >= 0) ::close(end);
}

bool CommandInput::Valid() const { return state_->wake[0] >= 0; }

void CommandInput::Serve(const std::function<bool(const std::string&)>& onLine) {
    // Read from the descriptor itself, never through a buffered stream: poll
    // says nothing of lines a stream holds already, so a line that came in
    // one read with the one before it would wait for more input.
    std::string pending;
    for (;;) {
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!onLine(line)) return;
        }
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {state_->wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        char buffer[65536];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!pending.empty()) onLine(pending);  // a last line without its newline
            return;
        }
        pending.append(buffer, size_t(n));
    }
}

void CommandInput::Wake() {
    if (::write(state_->wake[1], "x", 1) < 0) {
    }
}

void CommandInput::JoinReader(std::thread& reader) { reader.join(); }

fs::path NewStagingFolderPath() {
    const char* tmp = std::getenv("TMPDIR");
    fs::path base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    // User 1000 in process 4321 gets /tmp/vantry-host-1000-4321; the folder itself is not created
    // here.
    return base / ("vantry-host-" + std::to_string(::getuid()) + "-" + std::to_string(::getpid()));
}

fs::path OwnExecutable() {
    std::error_code error;
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : self;
}

bool WriteNewFile(const fs::path& path, const std::string& content) {
    // O_EXCL makes the check and the creation one step, and refuses a symbolic link as well, even
    // a dangling one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t written = 0;
    // One write may take only a part: if 4096 of 10000 bytes went out, the next call starts at
    // byte 4096 with 5904 left.
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += size_t(n);
    }
    const bool whole = written == content.size() && ::close(fd) == 0;
    if (!whole) ::unlink(path.c_str());  // a part of a file helps nobody
    return whole;
}

void SetProcessVariable(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

std::string Utf8Of(const fs::path& path) { return path.string(); }
fs::path PathOfUtf8(const std::string& utf8) { return fs::path(utf8); }

}  // namespace vantry::host
