// Helpers of the Windows back-end tests: UTF-8 and UTF-16 of texts and a fresh
// temporary folder in drive form.
#pragma once

#include "support/windows_header.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "support/wine.h"

namespace vantry::test {

inline std::string Utf8(const std::wstring& wide) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(size_t(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), int(wide.size()), text.data(), bytes, nullptr, nullptr);
    return text;
}

inline std::wstring Wide(const std::string& utf8) {
    int units = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), int(utf8.size()), nullptr, 0);
    std::wstring text(size_t(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), int(utf8.size()), text.data(), units);
    return text;
}

// A fresh folder under the system's temporary folder, removed with its
// content (read-only entries included) at the end.
class TempFolder {
public:
    TempFolder() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                (L"vantry_win_" + std::to_wstring(random()) + std::to_wstring(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        namespace fs = std::filesystem;
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored))
            SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
        fs::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // The UTF-8 drive form the library works with ("C:\...\vantry_win_...").
    std::string Drive() const { return Utf8(path_.wstring()); }

private:
    std::filesystem::path path_;
};

}  // namespace vantry::test
