#include "host_system.h"

#include <windows.h>

#include <iostream>
#include <mutex>
#include <string>

namespace vantry::host {

namespace fs = std::filesystem;

const char* const kLibraryFileName = "vantryserver.dll";

const SystemWords kSystemWords{
    "%VANTRY_LIBRARY%",
    "%TEMP%",
    "Paths are Windows paths with a drive letter, such as C:\\data\\docs.\n",
    "%APPDATA%",
    "Ctrl-C, Ctrl-Break or closing the console",
    "\\",
};

namespace {

std::wstring Utf16Of(const std::string& utf8) {
    int units = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring wide(size_t(units > 0 ? units : 0), L'\0');
    if (units > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), wide.data(), units);
    return wide;
}

std::string Utf8OfWide(const std::wstring& wide) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(size_t(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

std::string SystemMessage(DWORD code) {
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text != nullptr ? text : L"", length);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    return "error " + std::to_string(code) + (message.empty() ? "" : " (" + Utf8OfWide(message) + ")");
}

// The stop request: a manual-reset event the console handler and the
// program's own requests set, and the main thread waits for.
HANDLE StopEvent() {
    static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

BOOL WINAPI OnConsoleControl(DWORD kind) {
    switch (kind) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            SetEvent(StopEvent());
            // The system ends the process once a close handler returns: give
            // the main thread the time to stop the server and unload.
            if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT) Sleep(5000);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

bool RuntimeLibrary::Load(const std::string& path, std::string* error) {
    handle_ = reinterpret_cast<void*>(LoadLibraryW(Utf16Of(path).c_str()));
    if (handle_ == nullptr) *error = SystemMessage(GetLastError());
    return handle_ != nullptr;
}

void* RuntimeLibrary::Find(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void RuntimeLibrary::Unload() {
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
}

void CatchStopRequests() {
    StopEvent();
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

void RequestStop() { SetEvent(StopEvent()); }

void WaitForStop() { WaitForSingleObject(StopEvent(), INFINITE); }

// A read of standard input (console or pipe) cannot be woken portably, so
// each line is handled under `busy` and Wake marks the input woken under it:
// once Wake returns, no line is handled again, even by a reader still
// blocked in a read that ends with the process. The reader holds the state
// itself for that reason.
struct CommandInput::State {
    std::mutex busy;
    bool woken = false;
};

CommandInput::CommandInput() : state_(std::make_shared<State>()) {}
CommandInput::~CommandInput() = default;

bool CommandInput::Valid() const { return true; }

void CommandInput::Serve(const std::function<bool(const std::string&)>& onLine) {
    std::shared_ptr<State> state = state_;
    std::string line;
    for (;;) {
        const bool read = bool(std::getline(std::cin, line));
        std::lock_guard lock(state->busy);
        if (state->woken || !read || !onLine(line)) return;
    }
}

void CommandInput::Wake() {
    std::lock_guard lock(state_->busy);
    state_->woken = true;
}

void CommandInput::JoinReader(std::thread& reader) { reader.detach(); }

fs::path NewStagingFolderPath() {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);  // %TMP%, else %TEMP%, else the Windows folder
    if (error) base = fs::current_path(error);
    return base / ("vantry-host-" + std::to_string(GetCurrentProcessId()));
}

fs::path OwnExecutable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (length == 0) return fs::path();
        if (length < path.size()) return fs::path(path.substr(0, length));
        path.resize(path.size() * 2);
    }
}

bool WriteNewFile(const fs::path& path, const std::string& content) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool whole = WriteFile(file, content.data(), DWORD(content.size()), &written, nullptr) &&
                       written == content.size();
    CloseHandle(file);
    if (!whole) DeleteFileW(path.c_str());  // a part of a file helps nobody
    return whole;
}

// The library reads the system's environment block (GetEnvironmentVariableW).
void SetProcessVariable(const std::string& name, const std::string& value) {
    SetEnvironmentVariableW(Utf16Of(name).c_str(), Utf16Of(value).c_str());
}

std::string Utf8Of(const fs::path& path) { return Utf8OfWide(path.wstring()); }
fs::path PathOfUtf8(const std::string& utf8) { return fs::path(Utf16Of(utf8)); }

}  // namespace vantry::host
