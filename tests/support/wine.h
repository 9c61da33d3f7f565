// Wine detection for the few behaviours Wine does not emulate (symbolic
// links, junctions, reparse points), and the making of symbolic links on
// both systems. Always false outside Windows.
#pragma once

#include "support/windows_header.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vantry::test {

// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool RunningUnderWine() {
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// A symbolic link at `link` to `target` (a folder link when toFolder).
// std::filesystem of mingw-w64 cannot make links, so Windows is asked directly.
inline bool MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link, bool toFolder) {
#ifdef _WIN32
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (toFolder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    return CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) != 0;
#else
    std::error_code error;
    if (toFolder) std::filesystem::create_directory_symlink(target, link, error);
    else std::filesystem::create_symlink(target, link, error);
    return !error;
#endif
}

}  // namespace vantry::test

#define VANTRY_SKIP_UNDER_WINE(what)                                            \
    do {                                                                        \
        if (::vantry::test::RunningUnderWine())                                 \
            GTEST_SKIP() << "Wine does not support " << what                    \
                         << "; this case is checked on a real Windows machine"; \
    } while (0)
