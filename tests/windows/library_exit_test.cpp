// A host process that ends while a client is still connected must end: when
// Windows exits a process it ends every other thread first and then unloads
// the libraries, so the library's teardown may not wait for its connection
// threads then. Each case runs a small host (exit_child/) that loads
// vantryserver.dll, keeps one client connected and leaves in one way; the
// test bounds its wait for the process.
#include "support/windows_header.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "win32_test_support.h"

namespace vantry::test {
namespace {

namespace fs = std::filesystem;

struct ExitCase {
    const wchar_t* mode;
    const char* how;
    bool logging = false;  // the log writer's thread runs too
};

void PrintTo(const ExitCase& exit, std::ostream* out) { *out << exit.how; }

class LibraryExitTest : public ::testing::TestWithParam<ExitCase> {};

// Owns the handles of a started process.
struct ChildProcess {
    PROCESS_INFORMATION info{};
    ~ChildProcess() {
        if (info.hThread != nullptr) CloseHandle(info.hThread);
        if (info.hProcess != nullptr) CloseHandle(info.hProcess);
    }
};

std::wstring Quoted(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

TEST_P(LibraryExitTest, TheHostProcessEndsWithAClientStillConnected) {
    const ExitCase& exit = GetParam();
    TempFolder base, appData;
    fs::create_directories(appData.Path() / "Lumaro" / "cert");
    std::ofstream(appData.Path() / "Lumaro" / "cert" / "ssl_disable").close();
    if (exit.logging) {
        fs::create_directories(appData.Path() / "Lumaro" / "logs");
        std::ofstream(appData.Path() / "Lumaro" / "logs" / "debug").close();
    }
    // The root local folder with content of the host's; the library removes it at unload.
    fs::create_directories(base.Path() / "share" / "placeholder");

    const fs::path child = fs::path(VANTRY_EXIT_CHILD_PATH).make_preferred();
    const fs::path library = fs::path(VANTRY_DLL_PATH).make_preferred();
    std::wstring command = Quoted(child) + L" " + Quoted(library) + L" " + Quoted(base.Path()) + L" " +
                           Quoted(appData.Path()) + L" " + exit.mode;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ChildProcess process;
    ASSERT_TRUE(CreateProcessW(child.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &process.info))
        << "cannot start " << Utf8(child.wstring()) << ": error " << GetLastError();

    const DWORD waited = WaitForSingleObject(process.info.hProcess, 60000);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.info.hProcess, 99);
    ASSERT_EQ(waited, DWORD(WAIT_OBJECT_0)) << "the host never ended after " << exit.how;
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process.info.hProcess, &code));
    EXPECT_EQ(code, 0u) << "a step before the exit failed (" << exit.how << ")";
    EXPECT_FALSE(fs::exists(base.Path() / "share")) << "the root local folder outlived the library";
}

const ExitCase kExitCases[] = {
    {L"destroy", "Stop, Destroy and FreeLibrary"},
    {L"stop", "Stop and FreeLibrary, without Destroy"},
    {L"running", "FreeLibrary with the server running"},
    {L"destroy", "Stop, Destroy and FreeLibrary with the log on", true},
    {L"running", "FreeLibrary with the server running and the log on", true},
};

INSTANTIATE_TEST_SUITE_P(Ways, LibraryExitTest, ::testing::ValuesIn(kExitCases),
                         [](const auto& info) {
                             return Utf8(info.param.mode) + (info.param.logging ? "_logging" : "");
                         });

}  // namespace
}  // namespace vantry::test
