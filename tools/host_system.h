// What the host program needs of the operating system beyond the library's
// platform layer: loading the library at run time, the stop requests
// (Ctrl-C, SIGTERM or the console closing, "quit", Start ending by itself),
// reading commands from standard input with a wake for the stop, and the
// program's own folders. POSIX in host_system_posix.cpp, Windows in
// host_system_win32.cpp.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <string>

namespace vantry::host {

// The library, loaded at run time and unloaded with the object (or Unload).
class RuntimeLibrary {
public:
    RuntimeLibrary() = default;
    RuntimeLibrary(const RuntimeLibrary&) = delete;
    RuntimeLibrary& operator=(const RuntimeLibrary&) = delete;
    ~RuntimeLibrary() { Unload(); }

    // false with the system's reason in *error.
    bool Load(const std::string& path, std::string* error);
    void* Find(const char* name) const;
    // Unloading removes the library's root folder; nothing may call it after.
    void Unload();

private:
    void* handle_ = nullptr;
};

// The library's file name beside an installed program, and the one the
// system's library search finds.
extern const char* const kLibraryFileName;

// What the program's own texts say of this system.
struct SystemWords {
    const char* libraryVariable;  // how the VANTRY_LIBRARY variable is written
    const char* stagingBase;      // where a new staging folder goes
    const char* pathsNote;        // the paragraph on the paths the program takes
    const char* appData;          // where the application-data folder is
    const char* stopRequests;     // what stops the program from outside
    const char* folderSeparator;  // ends the base folder given to Init
};
extern const SystemWords kSystemWords;

// From here on a stop request only wakes WaitForStop: Stop never runs inside
// a signal or console handler. Call before any thread starts.
void CatchStopRequests();
// Asks for the stop as Ctrl-C does.
void RequestStop();
void WaitForStop();

// Standard input line by line, for a reader thread, until Wake (from
// another thread).
class CommandInput {
public:
    CommandInput();
    CommandInput(const CommandInput&) = delete;
    CommandInput& operator=(const CommandInput&) = delete;
    ~CommandInput();

    bool Valid() const;
    // Hands each line to onLine until the input ends, Wake is called or
    // onLine returns false.
    void Serve(const std::function<bool(const std::string&)>& onLine);
    // After Wake, onLine is not called again, and a call in progress has
    // ended when Wake returns.
    void Wake();
    // Waits for the reader thread to leave Serve; a read that cannot be
    // woken is left to end with the process (it calls onLine no more).
    void JoinReader(std::thread& reader);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// A folder of the program's own for the root: a new name under
// kSystemWords.stagingBase.
std::filesystem::path NewStagingFolderPath();
// This program's own file, for the library installed beside it; empty when
// it cannot be learnt.
std::filesystem::path OwnExecutable();
// Writes content to a file that does not exist yet; false, and nothing
// changed, when the path exists (whoever made it) or cannot be written.
bool WriteNewFile(const std::filesystem::path& path, const std::string& content);
// Sets a variable of the process's environment, where the library reads its
// settings at Init.
void SetProcessVariable(const std::string& name, const std::string& value);
// A path in UTF-8 (the library's narrow texts; Windows' narrow form would be
// the code page).
std::string Utf8Of(const std::filesystem::path& path);
std::filesystem::path PathOfUtf8(const std::string& utf8);

}  // namespace vantry::host
