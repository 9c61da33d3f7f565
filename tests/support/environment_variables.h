// Setting and clearing environment variables, and the local calendar time,
// in the spelling each system's C run-time has.
#pragma once

#include "support/windows_header.h"

#include <cstdlib>
#include <ctime>
#include <string>

namespace vantry::test {

inline void SetVariable(const char* name, const char* value) {
#ifdef _WIN32
    // Wide, so that a UTF-8 value outside the code page arrives whole; the
    // run-time passes it on to the process environment the library reads.
    auto wide = [](const char* text) {
        std::wstring result(size_t(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0)), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, text, -1, result.data(), int(result.size()));
        return result;
    };
    _wputenv_s(wide(name).c_str(), wide(value).c_str());
#else
    ::setenv(name, value, 1);
#endif
}

inline void UnsetVariable(const char* name) {
#ifdef _WIN32
    _putenv_s(name, "");  // an empty value removes the variable
#else
    ::unsetenv(name);
#endif
}

inline std::tm LocalTime(std::time_t seconds) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    return local;
}

}  // namespace vantry::test
