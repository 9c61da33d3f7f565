#include "platform/environment.h"

#include "platform/win32/win32_files.h"

// windows.h names the A or W form GetEnvironmentVariable; ours is our own.
#undef GetEnvironmentVariable

namespace vantry::platform {

// The wide form: the ANSI one would lose every letter outside the code page
// (a user folder named in Cyrillic, say).
std::optional<std::string> GetEnvironmentVariable(const char* name) {
    std::optional<std::wstring> wideName = win32::Utf16Of(name);
    if (!wideName || wideName->empty()) return std::nullopt;
    SetLastError(ERROR_SUCCESS);
    DWORD needed = GetEnvironmentVariableW(wideName->c_str(), nullptr, 0);
    if (needed == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(needed, L'\0');
    DWORD length = GetEnvironmentVariableW(wideName->c_str(), value.data(), needed);
    if (length >= needed) return std::nullopt;  // changed meanwhile
    value.resize(length);
    return win32::Utf8Of(value);
}

// APPDATA is the folder itself on Windows (a native path, nothing to map).
std::string ApplicationDataFolder() { return GetEnvironmentVariable("APPDATA").value_or(std::string()); }

}  // namespace vantry::platform
